/*
 * Pins down the exact wording and position of reader faults, and the text the writer produces. The
 * demo records are declared through field lists, then read from text, from parsed values and as
 * request bodies. These routes share the shape rules but differ in what a fault carries: a line
 * and column, no position, or a path and an HTTP status. Tables of input and expected fault drive
 * these checks, so a changed message or column fails here. The remaining tests cover free-form
 * parsing and writing, including a round trip.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/declare.hpp"
#include "json/parse.hpp"
#include "json/record.hpp"

// Small records that exercise every rule: required, optional and defaulted fields, nesting,
// lists, integers and free-form values.
namespace demo {

struct Part {
  std::string media_type;
  std::string data;
  std::optional<std::string> filename;
};
// Declared in the record's own namespace, so that argument-dependent lookup on the pointer type
// finds it. This overload is what makes the type satisfy DeclaredRecord.
const nusk::json::RecordSpec& json_record(const Part*);

struct Note {
  std::string role;
  std::string content;
  std::optional<std::string> stamp;
  // Two layers: a missing or null list is no value, which differs from an empty list.
  std::optional<std::vector<Part>> parts;
  // The initializer matters: a defaulted field that is absent keeps this value.
  std::uint8_t level = 7;
  nlohmann::json extra;
};
const nusk::json::RecordSpec& json_record(const Note*);

// With a single field, the length message has to use the singular "1 element".
struct One {
  std::vector<std::string> items;
};
const nusk::json::RecordSpec& json_record(const One*);

namespace json = nusk::json;

// The pointer only selects the overload and is never read. The spec is built on the first call and
// lives until the program ends, so the returned reference stays valid.
const json::RecordSpec& json_record(const Part*) {
  // defaulted() replaces the optional presence that field() would give, so `["t","d"]` is a
  // complete Part in array form. omitted_when_none() drops the key on writing, where `stamp` in
  // Note is written as null.
  static const auto spec = json::record<Part>(
      "Part", json::field("media_type", &Part::media_type), json::field("data", &Part::data),
      json::omitted_when_none(json::defaulted("filename", &Part::filename)));
  return spec;
}

const json::RecordSpec& json_record(const Note*) {
  // The order here is the order of the array form and of the written keys. `stamp` comes from
  // plain field(), so it may be absent from an object but must hold the third place in an array;
  // the last three fields may be left off the end. An array of three elements is therefore the
  // shortest accepted.
  static const auto spec = json::record<Note>(
      "Note", json::field("role", &Note::role), json::field("content", &Note::content),
      json::field("stamp", &Note::stamp), json::defaulted("parts", &Note::parts),
      json::defaulted("level", &Note::level), json::defaulted("extra", &Note::extra));
  return spec;
}

const json::RecordSpec& json_record(const One*) {
  static const auto spec = json::record<One>("One", json::field("items", &One::items));
  return spec;
}

}  // namespace demo

namespace nusk::json {
namespace {

using demo::Note;

struct Case {
  const char* input;
  const char* error;  // nullptr: accepted
};

TEST(RecordFromText, FirstFaultWithItsPosition) {
  const Case cases[] = {
      {R"({"role":"u","content":"c"})", nullptr},
      {R"({"content":"c","role":"u","zzz":[1,{"a":[]}],"zzz":1})", nullptr},
      {R"(["u","c",null])", nullptr},
      {R"(["u","c",null,[["image/png","AA=="]],3,{"k":1}])", nullptr},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `role` at line 1 column 2"},
      {"{\n  \"role\": \"u\"\n}", "missing field `content` at line 3 column 1"},
      {R"({"role":5,"content":"c"})",
       "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"role":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"role":"u","content":"c","stamp":1.5})",
       "invalid type: floating point `1.5`, expected a string at line 1 column 37"},
      {R"({"role":"u","content":[1]})",
       "invalid type: sequence, expected a string at line 1 column 22"},
      {R"({"role":"u","role":"v"})", "duplicate field `role` at line 1 column 18"},
      {R"(["u","c"])", "invalid length 2, expected struct Note with 6 elements at line 1 column 9"},
      {R"(["u","c",null,null,1,null,7])", "trailing characters at line 1 column 27"},
      {R"(["u","c",null,null,1,null,])", "trailing comma at line 1 column 27"},
      {R"("hello")", "invalid type: string \"hello\", expected struct Note at line 1 column 7"},
      {R"({"role":"u","content":"c"} x)", "trailing characters at line 1 column 28"},
      {R"({"role":"u","content":"c")", "EOF while parsing an object at line 1 column 25"},
      {R"({"role":"u",})", "trailing comma at line 1 column 13"},
      {R"({"role" "u"})", "expected `:` at line 1 column 9"},
      {R"({"role":"u" "content":"c"})", "expected `,` or `}` at line 1 column 13"},
      {R"({"role":tru})", "expected ident at line 1 column 12"},
      {R"({"role":"u","content":"c","level":-0})", nullptr},
      {R"({"role":"u","content":"c","level":300})",
       "invalid value: integer `300`, expected u8 at line 1 column 37"},
      {R"({"role":"u","content":"c","level":-1})",
       "invalid value: integer `-1`, expected u8 at line 1 column 36"},
      {R"({"role":"u","content":"c","level":1e2})",
       "invalid type: floating point `100.0`, expected u8 at line 1 column 37"},
      {R"({"role":"u","content":"c","parts":[{"media_type":"x"}]})",
       "missing field `data` at line 1 column 53"},
      {R"({"role":"u\x"})", "invalid escape at line 1 column 12"},
      {R"({"role":"u)", "EOF while parsing a string at line 1 column 10"},
      {R"({"role":01})", "invalid number at line 1 column 10"},
      {"{\"role\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
  };
  for (const auto& c : cases) {
    auto got = from_text<Note>(c.input);
    if (!c.error) {
      // The streamed operands are evaluated only when the check fails, so error() is not called on
      // a result that holds a value.
      EXPECT_TRUE(got.has_value()) << c.input << " -> " << got.error();
    } else {
      // ASSERT leaves the test at once, which keeps the next line from calling error() on a result
      // without one.
      ASSERT_FALSE(got.has_value()) << c.input;
      EXPECT_EQ(got.error(), c.error) << c.input;
    }
  }
}

TEST(RecordFromText, ValuesAreHeldAsRead) {
  auto note = from_text<Note>(
      R"({"extra":{"b":1,"a":[true]},"role":"u\u00e9\ud83d\ude00","content":"","parts":[["t","d"]]})");
  ASSERT_TRUE(note.has_value()) << note.error();
  // The pair d83d de00 joins to U+1F600, four bytes in UTF-8; 00e9 becomes the two bytes c3 a9.
  EXPECT_EQ(note->role, "u\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(note->level, 7);  // defaulted keeps its initial value
  EXPECT_FALSE(note->stamp.has_value());
  ASSERT_TRUE(note->parts.has_value());
  // The part was given as `["t","d"]`, so its second element lands in `data`.
  EXPECT_EQ((*note->parts)[0].data, "d");
  EXPECT_FALSE((*note->parts)[0].filename.has_value());
  EXPECT_EQ(note->extra, nlohmann::json::parse(R"({"a":[true],"b":1})"));
}

TEST(RecordFromValue, MessagesCarryNoPosition) {
  // These inputs are already parsed when the reader sees them, so only faults of shape can arise.
  // A seventh element is reported here as a wrong length, where the text reader reports trailing
  // characters.
  const Case cases[] = {
      {R"({"role":"u","content":"c","unknown":{"deep":[1]}})", nullptr},
      {R"(["u","c",null,null])", nullptr},
      {"{}", "missing field `role`"},
      {R"({"role":true,"content":"c"})", "invalid type: boolean `true`, expected a string"},
      {R"(["u","c"])", "invalid length 2, expected struct Note with 6 elements"},
      {R"(["u","c",null,null,1,null,7])", "invalid length 7, expected fewer elements in array"},
      {"42", "invalid type: integer `42`, expected struct Note"},
      {R"({"role":"u","content":"c","parts":{}})", "invalid type: map, expected a sequence"},
      {R"({"role":"u","content":"c","parts":["x"]})",
       "invalid type: string \"x\", expected struct Part"},
      {R"({"role":"u","content":"c","level":-3})", "invalid value: integer `-3`, expected u8"},
  };
  for (const auto& c : cases) {
    auto got = from_value<Note>(nlohmann::json::parse(c.input));
    if (!c.error) {
      EXPECT_TRUE(got.has_value()) << c.input << " -> " << got.error();
    } else {
      ASSERT_FALSE(got.has_value()) << c.input;
      EXPECT_EQ(got.error(), c.error) << c.input;
    }
  }
  // An empty array is still read as the array form, and it fails because `items` is required.
  auto one = from_value<demo::One>(nlohmann::json::parse("[]"));
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error(), "invalid length 0, expected struct One with 1 element");
}

TEST(RecordFromBody, FaultsAreLocatedAndClassified) {
  struct BodyCase {
    const char* input;
    int status;
    const char* text;
  };
  // Syntax faults give 400 and shape faults 422. The path names the innermost value being read: a
  // missing `data` stops at `parts[1]`, while a wrong type inside it gives `parts[0].data`. In the
  // last row the shape fault at `5` gives way to the stray text at column 11, so the status is
  // 400.
  const BodyCase cases[] = {
      {"", 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {R"({"role":"u"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `content` at line "
       "1 column 12"},
      {R"({"role":"u","content":"c","parts":[{"media_type":"a","data":"b"},{"media_type":"a"}]})",
       422,
       "Failed to deserialize the JSON body into the target type: parts[1]: missing field `data` "
       "at line 1 column 83"},
      {R"({"role":"u","content":"c","parts":[{"media_type":"a","data":5}]})", 422,
       "Failed to deserialize the JSON body into the target type: parts[0].data: invalid type: "
       "integer `5`, expected a string at line 1 column 61"},
      {R"({"role":"u","content":"c","parts":[{"media_type":"a",)", 400,
       "Failed to parse the request body as JSON: parts[0]: EOF while parsing a value at line 1 "
       "column 53"},
      // A body is the record and white space only: other text after it is a syntax fault,
      // also where the record itself has the wrong shape.
      {R"({"role":"u","content":"c"} trailing)", 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 28"},
      {"{\"role\":\"u\",\"content\":\"caf\u00e9 \U0001F600\"}\n\t {}", 400,
       "Failed to parse the request body as JSON: trailing characters at line 2 column 3"},
      {R"({"role":5}xyz)", 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 11"},
  };
  for (const auto& c : cases) {
    auto got = read_body<Note>(c.input);
    ASSERT_FALSE(got.has_value()) << c.input;
    auto [status, text] = body_rejection(got.error());
    EXPECT_EQ(status, c.status) << c.input;
    EXPECT_EQ(text, c.text) << c.input;
  }
  // Spaces, line breaks and tabs may follow the record.
  EXPECT_TRUE(read_body<Note>("{\"role\":\"u\",\"content\":\"c\"} \r\n\t").has_value());
  EXPECT_FALSE(from_text<Note>(R"({"role":"u","content":"c"} trailing)").has_value());
}

TEST(Parse, NestingLimitAndRepeatedKeys) {
  auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  EXPECT_TRUE(parse(nested(127)).has_value());
  // The limit falls on the opening bracket of level 128, before any closing bracket is read, hence
  // column 128.
  auto deep = parse(nested(128));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 128");
  // Inside a record the record's own level counts too.
  std::string inside = R"({"role":"u","content":"c","extra":)" + nested(127) + "}";
  // The 34 characters before the brackets include the record's brace, which is level 1. The 127th
  // bracket is then level 128, at column 34 + 127 = 161.
  auto note = from_text<Note>(inside);
  ASSERT_FALSE(note.has_value());
  EXPECT_EQ(note.error(), "recursion limit exceeded at line 1 column 161");

  auto repeated = parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(*repeated, nlohmann::json::parse(R"({"a":3,"b":2})"));
  struct ParseCase {
    const char* input;
    const char* error;
  };
  // The surrogate rows differ in where the fault shows. A leading half followed by the closing
  // quote fails at that quote, column 8; one followed by another leading half fails at the end of
  // the second escape, column 13; a trailing half on its own fails at the end of its escape,
  // column 7.
  const ParseCase faults[] = {
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 5"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\ud800\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
      {"x", "expected value at line 1 column 1"},
      {"\n\n  ", "EOF while parsing a value at line 3 column 2"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
  };
  for (const auto& c : faults) {
    auto got = parse(c.input);
    ASSERT_FALSE(got.has_value()) << c.input;
    EXPECT_EQ(got.error(), c.error) << c.input;
  }
}

TEST(RecordWriting, DeclarationOrderAndNoneRule) {
  Note note;
  note.role = "u";
  note.content = "line\nbreak";
  // One part without a filename and one with it, to show the key left out and written.
  note.parts = std::vector<demo::Part>{{"t", "d", std::nullopt}, {"t", "d", "f.png"}};
  // nlohmann::json holds object keys sorted, so `z` and `a` come out as `a`, `z`, while record
  // fields keep their declared order.
  note.extra = nlohmann::json::parse(R"({"z":1,"a":2})");
  EXPECT_EQ(
      to_json(note),
      R"({"role":"u","content":"line\nbreak","stamp":null,"parts":[{"media_type":"t","data":"d"},)"
      R"({"media_type":"t","data":"d","filename":"f.png"}],"level":7,"extra":{"a":2,"z":1}})");
  demo::One one{{"x"}};
  EXPECT_EQ(to_json(one, Style::indented), "{\n  \"items\": [\n    \"x\"\n  ]\n}");
  nlohmann::json value;
  to_value(note, value);
  EXPECT_EQ(value["stamp"], nullptr);
  EXPECT_EQ(value["parts"][1]["filename"], "f.png");
  // Round trip through the writer and the reader.
  auto back = from_text<Note>(to_json(note));
  ASSERT_TRUE(back.has_value()) << back.error();
  // Compared as text because Note defines no equality operator.
  EXPECT_EQ(to_json(*back), to_json(note));
  EXPECT_EQ(write_as(std::vector<demo::One>{}), "[]");
  // The second element is a One in array form: the outer brackets are the record and the inner
  // ones its `items`. Both forms may be mixed in one list.
  auto list = read_text_as<std::vector<demo::One>>(R"([{"items":[]},[["a"]]])");
  ASSERT_TRUE(list.has_value()) << list.error();
  EXPECT_EQ((*list)[1].items[0], "a");
}

}  // namespace
}  // namespace nusk::json
