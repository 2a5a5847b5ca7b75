/*
 * Checks the reading of literal TOML texts and the rendering of errors. Two parameterised suites
 * cover refused documents, one comparing reason and span, the other the reason alone for nested
 * records; single tests cover key paths, accepted documents and message layout. The render tests
 * build their errors by hand, so they do not depend on the reader. Expected columns must be
 * recounted when a text is edited.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/app_config.hpp"
#include "config/toml_reader.hpp"

namespace nusk {
namespace {

// The span is half-open: in `dark_mode = "true"` the value with its quotes fills columns 13 to 18,
// written as {1, 13} and {1, 19}.
struct BadCase {
  const char* text;
  const char* reason;
  TomlSpan span;
};

class TomlReaderBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(TomlReaderBad, FailsWithReasonAtSpan) {
  const BadCase& c = GetParam();
  auto read = app_config_from_toml(c.text);
  // Ends the case here when the text was accepted, since error() on an expected that holds a value
  // is undefined.
  ASSERT_FALSE(read) << c.text;
  EXPECT_EQ(read.error().reason, c.reason) << c.text;
  ASSERT_TRUE(read.error().span);
  EXPECT_EQ(*read.error().span, c.span) << c.text;
}

// The first cases give a value of the wrong kind and expect the span of that value, or of the
// header that made it a table. The later ones define a key twice: the span covers the whole dotted
// key or header, while the reason names only the part that clashes. For `k.j = 2` under [arr.sub]
// the path is arr.sub.k.j and the clash is at index 3, so `j` is reported in `arr.sub.k`. For
// `[a.b]` after `a = 1` it is at index 0, the document root.
INSTANTIATE_TEST_SUITE_P(
    Cases, TomlReaderBad,
    ::testing::Values(
        BadCase{"dark_mode = \"true\"\n",
                "invalid type: string \"true\", expected a boolean",
                {{1, 13}, {1, 19}}},
        BadCase{"digest_auto_run_interval_minutes = 60.0\n",
                "invalid type: floating point `60.0`, expected i64",
                {{1, 36}, {1, 40}}},
        BadCase{"last_digest_auto_run = 1979-05-27T07:32:00Z\n",
                "invalid type: map, expected a string",
                {{1, 24}, {1, 44}}},
        BadCase{"kb_paths = 'x'\n",
                "invalid type: string \"x\", expected a sequence",
                {{1, 12}, {1, 15}}},
        BadCase{"kb_paths = [\"a\", 1]\n",
                "invalid type: integer `1`, expected a string",
                {{1, 18}, {1, 19}}},
        BadCase{"[dark_mode]\nx = 1\n", "invalid type: map, expected a boolean", {{1, 1}, {1, 12}}},
        BadCase{"privacy_mode = 30\n",
                "invalid type: integer `30`, expected a string",
                {{1, 16}, {1, 18}}},
        BadCase{"auto_launch = [true]\n",
                "invalid type: sequence, expected a boolean",
                {{1, 15}, {1, 21}}},
        // The first faulty key in the text is reported, whatever the order of names.
        BadCase{"kb_paths = 1\ndark_mode = 1\n",
                "invalid type: integer `1`, expected a sequence",
                {{1, 12}, {1, 13}}},
        BadCase{"claude_templates = {}\n",
                "invalid type: map, expected a sequence",
                {{1, 20}, {1, 22}}},
        BadCase{"model_assignments = []\n",
                "invalid type: sequence, expected a map",
                {{1, 21}, {1, 23}}},
        BadCase{"model_assignments = 1979-05-27\n",
                "invalid type: string \"1979-05-27\", expected a sequence",
                {{1, 21}, {1, 31}}},
        BadCase{"[model_assignments]\nchat = {provider = 'a', model = 'b'}\n",
                "invalid type: map, expected a sequence",
                {{2, 8}, {2, 37}}},
        BadCase{"a = 1\na = 2\n", "duplicate key `a` in document root", {{2, 1}, {2, 2}}},
        BadCase{"x = 1\n[t]\nk = 1\n  k = 2\n", "duplicate key `k` in table `t`", {{4, 3}, {4, 4}}},
        BadCase{"[t]\n[t]\n", "duplicate key `t` in document root", {{2, 1}, {2, 4}}},
        BadCase{"dark_mode = true\n[dark_mode]\n",
                "duplicate key `dark_mode` in document root",
                {{2, 1}, {2, 12}}},
        // A line inside a multi-line array that looks like a header is no header.
        BadCase{
            "[t]\nx = [\n[1],\n]\n\"x\" = 2\n", "duplicate key `x` in table `t`", {{5, 1}, {5, 4}}},
        BadCase{"[[arr]]\n[arr.sub]\nk.j = 1\nk.j = 2\n",
                "duplicate key `j` in table `arr.sub.k`",
                {{4, 1}, {4, 4}}},
        BadCase{"a = 1\n[a.b]\n", "duplicate key `a` in document root", {{2, 1}, {2, 6}}},
        // Header-like lines inside multi-line strings and nested arrays; the real header is
        // the [[header]] above them.
        BadCase{
            "[[s]]\nv = \"\"\"\n[no]\n\"\"\"\nw = '''\n[[no]]\n'''\nx = [[\n[1],\n],\n]\nv = 2\n",
            "duplicate key `v` in table `s`",
            {{12, 1}, {12, 2}}}));

// After TOML unescaping the value is q, a quote, a backslash and a tab. The message must escape
// them again, so the tab shows as `\t` and not as a raw character.
TEST(TomlReader, EscapedStringIsNamedWithEscapes) {
  auto read = app_config_from_toml("dark_mode = \"q\\\"\\\\\\t\"\n");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().reason, "invalid type: string \"q\\\"\\\\\\t\", expected a boolean");
}

struct RecordCase {
  const char* text;  // the value of model_assignments.chat or claude_templates
  const char* reason;
};

class TomlNestedBad : public ::testing::TestWithParam<RecordCase> {};

TEST_P(TomlNestedBad, FailsWithReason) {
  auto read = app_config_from_toml(GetParam().text);
  ASSERT_FALSE(read) << GetParam().text;
  EXPECT_EQ(read.error().reason, GetParam().reason) << GetParam().text;
}

// A record may be an array in field order or a table by name, and the two fail differently:
// `['a']` is one element short, `{}` lacks a field. Dates and times act as tables without the
// wanted keys, so they give a missing field, not a wrong type. In `{model = 5}` the wrong type is
// reported ahead of the absent provider.
INSTANTIATE_TEST_SUITE_P(
    Cases, TomlNestedBad,
    ::testing::Values(
        RecordCase{"model_assignments.chat = [['a']]",
                   "invalid length 1, expected struct ModelEntry with 2 elements"},
        RecordCase{"model_assignments.chat = [[]]",
                   "invalid length 0, expected struct ModelEntry with 2 elements"},
        RecordCase{"model_assignments.chat = [{}]", "missing field `provider`"},
        RecordCase{"model_assignments.chat = [{model = 'm'}]", "missing field `provider`"},
        RecordCase{"model_assignments.chat = [{provider = 'p'}]", "missing field `model`"},
        RecordCase{"model_assignments.chat = [{Provider = 'p', model = 'm'}]",
                   "missing field `provider`"},
        RecordCase{"model_assignments.chat = [{model = 5}]",
                   "invalid type: integer `5`, expected a string"},
        RecordCase{"model_assignments.chat = ['anthropic']",
                   "invalid type: string \"anthropic\", expected struct ModelEntry"},
        RecordCase{"model_assignments.chat = [1979-05-27T07:32:00]", "missing field `provider`"},
        RecordCase{"claude_templates = [1979-05-27]", "missing field `name`"},
        RecordCase{"claude_templates = [{name = 'n', entries = [07:32:00]}]",
                   "missing field `source_project`"},
        RecordCase{"claude_templates = [{name = 'n', entries = {}}]",
                   "invalid type: map, expected a sequence"},
        RecordCase{"claude_templates = [{name = 'n'}]", "missing field `entries`"},
        RecordCase{"claude_templates = [{name = 'n', entries = [['p']]}]",
                   "invalid length 1, expected struct ClaudeTemplateEntry with 2 elements"},
        RecordCase{"claude_templates = [true]",
                   "invalid type: boolean `true`, expected struct ClaudeTemplate"}));

TEST(TomlReader, NestedErrorCarriesKeyPathAndInnermostSpan) {
  auto read = app_config_from_toml(
      "[[model_assignments.chat]]\nprovider = 'a'\nmodel = 'b'\n\n"
      "[[model_assignments.chat]]\nprovider = 7\nmodel = 'b'\n");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().reason, "invalid type: integer `7`, expected a string");
  EXPECT_EQ(read.error().key_path,
            (std::vector<std::string>{"model_assignments", "chat", "provider"}));
  EXPECT_EQ(read.error().span, (TomlSpan{{6, 12}, {6, 13}}));
}

// An absent field has no place of its own, so the record is marked. For a [[header]] table that is
// the header alone, 20 characters long, hence the end column 21.
TEST(TomlReader, MissingFieldMarksTheRecord) {
  auto read = app_config_from_toml("[[claude_templates]]\nentries = []\n");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().reason, "missing field `name`");
  EXPECT_EQ(read.error().span, (TomlSpan{{1, 1}, {1, 21}}));
}

// Unknown keys pass whatever their kind, so the datetime, the section and the table array cause no
// error. `Dark_mode` counts as unknown because case matters.
TEST(TomlReader, EmptyAndForeignDocumentsGiveEmptyRecord) {
  for (const char* text : {"", "# only a comment\n\n",
                           "other = 1\n\"Dark_mode\" = true\nwhen = 1979-05-27T07:32:00Z\n"
                           "[section.sub]\nx = 1\n[[list]]\ny = 2\n"}) {
    auto read = app_config_from_toml(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(*read, AppConfig{}) << text;
  }
}

// Covers both record forms and what they ignore: array elements after the second and unknown keys
// are dropped, and named fields may stand in either order. Thus `{model = "m2", provider = "",
// extra = [1]}` reads as {"", "m2"}.
TEST(TomlReader, ReadsEveryKindAndForm) {
  auto read = app_config_from_toml(R"(
"dark_mode" = false
openai_api_key = ""
digest_auto_run_interval_minutes = -5
idle_summarizer_auto_halt_days = 0x10
last_digest_auto_run = "1979-05-27T07:32:00Z"
kb_paths = []
claude_scan_paths = ['C:\Users\a', """b
c"""]
model_assignments.chat = [["anthropic", "m1", 42, {x = 1}], {model = "m2", provider = "", extra = [1]}]
model_assignments.embeddings = []
claude_templates = [["t", [["p", "r"], {relative_path = "r2", source_project = "p2"}]], {name = "", entries = []}]
)");
  ASSERT_TRUE(read) << read.error().reason;
  AppConfig want;
  // False, empty texts and empty lists are set values and must not compare equal to unset fields.
  want.dark_mode = false;
  want.openai_api_key = "";
  want.digest_auto_run_interval_minutes = -5;
  want.idle_summarizer_auto_halt_days = 16;
  want.last_digest_auto_run = "1979-05-27T07:32:00Z";
  want.kb_paths = std::vector<std::string>{};
  want.claude_scan_paths = std::vector<std::string>{"C:\\Users\\a", "b\nc"};
  want.model_assignments =
      ModelAssignments{{"chat", {{"anthropic", "m1"}, {"", "m2"}}}, {"embeddings", {}}};
  want.claude_templates = std::vector<ClaudeTemplate>{{"t", {{"p", "r"}, {"p2", "r2"}}}, {"", {}}};
  EXPECT_EQ(*read, want);
}

// The number is 2^63, one more than a signed 64-bit integer holds, so toml::parse rejects it
// before read_i64 runs. The wording is toml++'s own, so only the presence of a span is checked.
TEST(TomlReader, IntegerOutOfRangeFailsToParse) {
  auto read = app_config_from_toml("digest_auto_run_interval_minutes = 9223372036854775808\n");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().span);
}

TEST(TomlRender, LaysOutGutterLineAndCarets) {
  std::string text;
  // Eleven filler lines put the marked one at 12, whose two digits make a gutter of three spaces.
  for (int i = 1; i < 12; ++i) text += "# line\n";
  text += "kb_paths = [1, \"x\"]\n";
  TomlReadError error{
      "invalid type: string \"x\", expected a sequence", TomlSpan{{12, 15}, {12, 18}}, {}};
  EXPECT_EQ(render_toml_error(error, text),
            "TOML parse error at line 12, column 15\n"
            "   |\n"
            "12 | kb_paths = [1, \"x\"]\n"
            "   |               ^^^\n"
            "invalid type: string \"x\", expected a sequence\n");
}

TEST(TomlRender, CountsCaretsInBytesAndClampsToTheLine) {
  // "é" is one column but two bytes; a span running past its line stops at the line's length.
  TomlReadError one{"r", TomlSpan{{1, 5}, {1, 8}}, {}};
  // Columns 5 to 8 become byte offsets 4 to 8, so three characters get four carets.
  EXPECT_EQ(render_toml_error(one, "a = \"é\"\n"),
            "TOML parse error at line 1, column 5\n  |\n1 | a = \"é\"\n  |     ^^^^\nr\n");
  TomlReadError wide{"r", TomlSpan{{1, 5}, {3, 2}}, {}};
  EXPECT_EQ(render_toml_error(wide, "a = [\n1,\n]\n"),
            "TOML parse error at line 1, column 5\n  |\n1 | a = [\n  |     ^^^^^\nr\n");
  // Equal ends are what parse_failure gives for plain syntax errors; they still get one caret.
  TomlReadError point{"r", TomlSpan{{1, 3}, {1, 3}}, {}};
  EXPECT_EQ(render_toml_error(point, "a ="),
            "TOML parse error at line 1, column 3\n  |\n1 | a =\n  |   ^\nr\n");
}

// With no span the source is not consulted, so an empty one will do. An empty key path must leave
// out the whole `in` line.
TEST(TomlRender, WithoutSpanGivesReasonAndKeyPath) {
  EXPECT_EQ(render_toml_error({"bad", std::nullopt, {"model_assignments", "chat"}}, ""),
            "bad\nin `model_assignments.chat`\n");
  EXPECT_EQ(render_toml_error({"bad", std::nullopt, {}}, ""), "bad\n");
}

}  // namespace
}  // namespace nusk
