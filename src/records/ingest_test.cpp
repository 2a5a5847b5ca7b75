/*
 * Pins down how ingest records are read and written, down to the exact error texts. One test feeds
 * parsed values to ingest_payload_from_value, one inspects the members that result, one sends raw
 * text through read_ingest_payload and json::body_rejection, and the last checks the written
 * reply. Bodies are mostly built by body_with around the shared message MSG, whose lengths decide
 * the column numbers expected below.
 */
#include "records/ingest.hpp"

#include <gtest/gtest.h>

namespace nusk::ingest_record_tests {
namespace {

using nlohmann::json;

// It is 30 characters long; changing it shifts the expected columns in BodyFaultsAreLocated.
const char* MSG = R"({"role":"user","content":"hi"})";

// Both arguments are spliced in as raw JSON text: messages must be a complete value, and extra,
// when given, must begin with its own comma. The text before messages takes 67 characters.
std::string body_with(const std::string& messages, const std::string& extra = "") {
  return R"({"conversation_id":"c1","platform":"claude","title":"T","messages":)" + messages +
         extra + "}";
}

TEST(IngestPayload, ReadsObjectAndArrayForms) {
  struct Case {
    std::string value;
    const char* error;  // nullptr: accepted
  };
  // Covers object and array forms side by side. Unknown keys such as "extra" are ignored, which is
  // why a misspelt "conversationId" is reported as a missing `conversation_id`. A null is accepted
  // for optional members, whereas a number in place of text is refused.
  const Case cases[] = {
      {body_with("[]"), nullptr},
      {body_with(std::string("[") + MSG + "]", R"(,"images":null,"extra":{"x":[1]})"), nullptr},
      {R"(["c1","claude","T",null,[],null,null,null])", nullptr},
      {R"(["c1","claude","T",null,[],null,null,null,[]])", nullptr},
      {R"(["c1","claude","T",null,[],null,null])",
       "invalid length 7, expected struct IngestPayload with 9 elements"},
      {R"({"conversationId":"c1","platform":"p","title":"t","messages":[]})",
       "missing field `conversation_id`"},
      {R"({"conversation_id":"c1","platform":"p","messages":[]})", "missing field `title`"},
      {body_with(R"([["user","hi"]])"),
       "invalid length 2, expected struct Message with 6 elements"},
      {body_with(R"([["user","hi",null]])"), nullptr},
      {body_with(R"([{"role":"user","content":"x","timestamp":17}])"),
       "invalid type: integer `17`, expected a string"},
      {body_with("[]", R"(,"created_at":5)"), "invalid type: integer `5`, expected a string"},
      {body_with(R"([{"role":"user","content":"x","attachments":[["image/png","AA=="]]}])"),
       nullptr},
      {body_with("[]", R"(,"images":[{"filename":"a.png","base64_data":"AA=="}])"),
       "missing field `content_type`"},
      {body_with(R"([{"role":"a","content":"x","tool_calls":[{"name":"t","arguments":null}]}])"),
       nullptr},
      {body_with(R"([{"role":"a","content":"x","tool_calls":[{"name":"t"}]}])"),
       "missing field `arguments`"},
      {R"("text")", "invalid type: string \"text\", expected struct IngestPayload"},
  };
  for (const auto& c : cases) {
    // json::parse throws on malformed text, so every value in the table has to be valid JSON;
    // syntax errors are tested through read_ingest_payload instead.
    auto got = ingest_payload_from_value(json::parse(c.value));
    if (!c.error) {
      // GoogleTest evaluates the streamed message only when the check fails, so error() is not
      // called on a result that holds a value.
      EXPECT_TRUE(got.has_value()) << c.value << " -> " << got.error();
    } else {
      // ASSERT leaves the test at once, which keeps the next line from calling error() on an
      // accepted payload.
      ASSERT_FALSE(got.has_value()) << c.value;
      EXPECT_EQ(got.error(), c.error) << c.value;
    }
  }
}

TEST(IngestPayload, HeldValues) {
  // Null and [] must stay distinguishable: the first leaves images without a value, the second
  // holds an empty vector.
  auto none = ingest_payload_from_value(json::parse(body_with("[]", R"(,"images":null)")));
  auto empty = ingest_payload_from_value(json::parse(body_with("[]", R"(,"images":[])")));
  ASSERT_TRUE(none && empty);
  EXPECT_FALSE(none->images.has_value());
  ASSERT_TRUE(empty->images.has_value());
  EXPECT_TRUE(empty->images->empty());

  auto p = ingest_payload_from_value(json::parse(body_with(
      R"([{"role":"assistant","content":"x","reasoning":"r",)"
      R"("tool_calls":[{"name":"search","arguments":{"q":"a"}}],)"
      R"("attachments":[{"media_type":"application/pdf","data":"QQ==","filename":"f.pdf"}]}])")));
  // Has to stop the test on failure, because the lines below dereference p and m refers into the
  // payload it holds.
  ASSERT_TRUE(p.has_value()) << p.error();
  const Message& m = p->messages.at(0);
  EXPECT_EQ(m.reasoning, "r");
  EXPECT_EQ((*m.tool_calls)[0].arguments, json::parse(R"({"q":"a"})"));
  EXPECT_EQ((*m.attachments)[0].filename, "f.pdf");
  // The message has no "timestamp" key at all, so an absent key in the object form reads as no
  // value, just like null.
  EXPECT_FALSE(m.timestamp.has_value());
}

TEST(IngestPayload, BodyFaultsAreLocated) {
  // Opens an array with two good messages and a trailing comma, so the message a case appends has
  // index 2, as in "messages[2]". With body_with's 67 characters before it, the appended message
  // starts at column 131.
  std::string three = std::string("[") + MSG + "," + MSG + ",";
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  // Columns count from 1 and mark where the fault was noticed. For the numeric role, 130
  // characters precede the message and the 5 is its ninth, giving 139. A missing field is noticed
  // at the closing brace of its object, hence 192 for the attachment and 52 for the title. The
  // cut-off body ends after 67 + 1 + 30 = 98 characters.
  const Case cases[] = {
      {"", 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {body_with(three + R"({"role":"user","content":"x","attachments":[{"media_type":"a"}]}])"),
       422,
       "Failed to deserialize the JSON body into the target type: messages[2].attachments[0]: "
       "missing field `data` at line 1 column 192"},
      {body_with(three + R"({"role":5,"content":"x"}])"), 422,
       "Failed to deserialize the JSON body into the target type: messages[2].role: invalid type: "
       "integer `5`, expected a string at line 1 column 139"},
      {R"({"conversation_id":"c","platform":"p","messages":[]})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `title` at line 1 "
       "column 52"},
      {R"({"conversation_id":"c1","platform":"claude","title":"T","messages":[)" + std::string(MSG),
       400,
       "Failed to parse the request body as JSON: messages: EOF while parsing a list at line 1 "
       "column 98"},
      // Nothing but white space may follow the record.
      {body_with("[]") + "\n{garbage", 400,
       "Failed to parse the request body as JSON: trailing characters at line 2 column 1"},
  };
  for (const auto& c : cases) {
    auto got = read_ingest_payload(c.body);
    ASSERT_FALSE(got.has_value()) << c.body;
    // Written with its full qualifier because json alone means nlohmann::json in this namespace.
    auto [status, text] = nusk::json::body_rejection(got.error());
    EXPECT_EQ(status, c.status) << c.body;
    EXPECT_EQ(text, c.text) << c.body;
  }
  // The accepted counterpart of the trailing garbage case: spaces and line ends after the record
  // do no harm.
  EXPECT_TRUE(read_ingest_payload(body_with("[]") + " \r\n").has_value());
}

TEST(IngestResponse, Written) {
  // The braces fill the members in declaration order. Comparing the text, not a parsed value, also
  // fixes the key order and the lack of spaces.
  EXPECT_EQ(ingest_response_to_json({"ok", "/v/claude/a.md", true}),
            R"({"status":"ok","file_path":"/v/claude/a.md","skipped":true})");
}

}  // namespace
}  // namespace nusk::ingest_record_tests
