/*
 * Checks how agent, ingest and workspace records are read from JSON and written back. Most tests
 * are tables of inputs, each with the exact error text or a null pointer for acceptance, run
 * through a shared helper with the reader under test. Other tests look at the values held after
 * reading and at the exact text written. Error messages are compared whole, so any change in
 * wording, in a record's field count or in its struct name shows up here.
 */
#include "records/agent.hpp"

#include <gtest/gtest.h>

#include "records/workspace.hpp"

namespace nusk::agent_record_tests {
namespace {

using nlohmann::json;

struct Case {
  const char* value;
  // The complete message, not a part of it.
  const char* error;  // nullptr: accepted
};

// Reader can be any function that takes a JSON value and returns an expected with a string error,
// so one helper serves records of different types.
template <typename Reader>
void run_cases(Reader read, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto got = read(json::parse(c.value));
    if (!c.error) {
      // The streamed message is evaluated only on failure, so error() is not called on a result
      // that holds a value.
      EXPECT_TRUE(got.has_value()) << c.value << " -> " << got.error();
    } else {
      // Stops this table at the first input wrongly accepted, since there is no error to compare.
      // It returns only from the helper; the calling test goes on with its next table.
      ASSERT_FALSE(got.has_value()) << c.value;
      EXPECT_EQ(got.error(), c.error) << c.value;
    }
  }
}

TEST(AgentRecords, ReadFromObjectAndArrayForms) {
  // An array may leave out the last two members, so three elements pass and two fail, yet the
  // message still names all 5. A sixth element is refused too. Errors inside messages surface with
  // the inner record's own text, such as the missing `role`.
  run_cases(
      agent_chat_request_from_value,
      {
          {R"({"platform":"openai","model":"gpt-4o","messages":[]})", nullptr},
          {R"(["openai","gpt-4o",[]])", nullptr},
          {R"(["openai","gpt-4o",[],null,"c1"])", nullptr},
          {R"(["openai","gpt-4o"])",
           "invalid length 2, expected struct AgentChatRequest with 5 elements"},
          {R"(["openai","gpt-4o",[],null,null,1])",
           "invalid length 6, expected fewer elements in array"},
          {R"({"model":"m","messages":[]})", "missing field `platform`"},
          {R"({"platform":"p","model":"m","messages":[{"role":"user","content":[{"t":1}]}]})",
           "invalid type: sequence, expected a string"},
          {R"({"platform":"p","model":"m","messages":[["user","hi",null,null]]})", nullptr},
          {R"({"platform":"p","model":"m","messages":[["user","hi"]]})",
           "invalid length 2, expected struct AgentMessage with 5 elements"},
          {R"({"platform":"p","model":"m","messages":[{"content":"x"}]})", "missing field `role`"},
          {R"({"platform":"p","model":"m","messages":[{"role":"a","tool_calls":[{"id":"1","name":"n"}]}]})",
           "missing field `arguments`"},
          {R"({"platform":"p","model":"m","messages":[],"event_channel":3})",
           "invalid type: integer `3`, expected a string"},
      });
  // No member of this record may be left out: three elements are the exact length, and the fourth
  // is reported as one too many.
  run_cases(title_request_from_value,
            {
                {R"({"platform":"gemini","model":"m","message":"text"})", nullptr},
                {R"({"platform":"openai","model":"m"})", "missing field `message`"},
                {R"(["a","b","c","d"])", "invalid length 4, expected fewer elements in array"},
            });
}

TEST(NestedRecords, ObjectAndArrayForms) {
  // Object keys may come in any order, and an empty id is accepted while a missing one is not. A
  // plain string is neither form, so the error names the struct.
  run_cases(tool_call_from_value,
            {
                {R"(["id","name",{"a":1}])", nullptr},
                {R"({"arguments":[1],"name":"n","id":""})", nullptr},
                {R"(["id","name"])", "invalid length 2, expected struct ToolCall with 3 elements"},
                {R"({"name":"n","arguments":{}})", "missing field `id`"},
                {R"("call")", "invalid type: string \"call\", expected struct ToolCall"},
            });
  // A null is accepted for arguments in the array form, but its place must be there: one element
  // is too short.
  run_cases(
      tool_call_record_from_value,
      {
          {R"(["search",null])", nullptr},
          {R"(["search"])", "invalid length 1, expected struct ToolCallRecord with 2 elements"},
          {R"({"arguments":1})", "missing field `name`"},
      });
  run_cases(
      image_payload_from_value,
      {
          {R"(["a.png","AA==","image/png"])", nullptr},
          {R"(["a.png","AA=="])", "invalid length 2, expected struct ImagePayload with 3 elements"},
          {R"({"filename":"a","base64_data":false,"content_type":"c"})",
           "invalid type: boolean `false`, expected a string"},
      });
  // The file name may be missing from the end of an array or be null in an object, and the unknown
  // key "x" is ignored. Two elements therefore pass, while one fails with a message that counts 3.
  run_cases(
      attachment_from_value,
      {
          {R"(["image/png","AA=="])", nullptr},
          {R"(["image/png","AA==","a.png"])", nullptr},
          {R"(["image/png"])", "invalid length 1, expected struct Attachment with 3 elements"},
          {R"({"media_type":"text/plain","data":"","filename":null,"x":[]})", nullptr},
      });
}

TEST(AgentRecords, HeldValues) {
  // The two adjacent raw strings join into one JSON text with two messages: one with just a role,
  // and one that carries a tool call.
  auto request = agent_chat_request_from_value(json::parse(
      R"({"platform":"openai","model":"gpt-4o","conversationId":"x","messages":[{"role":"user"},)"
      R"({"role":"assistant","tool_calls":[{"id":"c","name":"n","arguments":{"q":1}}]}]})"));
  // Stops the test here, because the lines below dereference the request.
  ASSERT_TRUE(request.has_value()) << request.error();
  EXPECT_FALSE(request->conversation_id.has_value());  // camel case names no field
  EXPECT_FALSE(request->event_channel.has_value());
  const AgentMessage& user = request->messages[0];
  // Absent keys leave the optionals empty and do not produce empty strings or lists.
  EXPECT_FALSE(user.content || user.tool_calls || user.tool_call_id || user.attachments);
  EXPECT_EQ(request->messages[1].tool_calls->at(0).arguments, json::parse(R"({"q":1})"));
  // A null counts as a present value, so it is kept as JSON null; leaving the key out would be an
  // error.
  auto null_args = tool_call_from_value(json::parse(R"({"id":"","name":"n","arguments":null})"));
  ASSERT_TRUE(null_args.has_value());
  EXPECT_TRUE(null_args->arguments.is_null());
}

TEST(AgentRecords, ResultWrittenInFieldOrderAndAsTree) {
  // Aggregate order: the content, one execution, then 2 iterations.
  AgentChatResult result{"answer", {{"search", json::parse(R"({"q":"x"})"), "found"}}, 2};
  EXPECT_EQ(agent_chat_result_to_json(result),
            R"({"content":"answer","tool_executions":[{"tool_name":"search","arguments":{"q":"x"},)"
            R"("result":"found"}],"iterations":2})");
  // Here the keys come out sorted, unlike the text above, where tool_name comes first.
  EXPECT_EQ(tool_execution_to_value(result.tool_executions[0]).dump(),
            R"({"arguments":{"q":"x"},"result":"found","tool_name":"search"})");
  // Empty members are still written, as "" and [], and are not left out.
  EXPECT_EQ(agent_chat_result_to_json({"", {}, 0}),
            R"({"content":"","tool_executions":[],"iterations":0})");
}

TEST(WorkspaceRecords, ScanConfigAndTopics) {
  // A null is no substitute for an empty list, and both lists are required. The array form holds
  // the two lists by position.
  run_cases(claude_scan_config_from_value,
            {
                {R"({"scan_paths":[],"pinned_projects":[]})", nullptr},
                {R"([["/a"],["/b"]])", nullptr},
                {R"({"scan_paths":[1],"pinned_projects":[]})",
                 "invalid type: integer `1`, expected a string"},
                {R"({"scan_paths":null,"pinned_projects":[]})",
                 "invalid type: null, expected a sequence"},
                {R"({"pinned_projects":[]})", "missing field `scan_paths`"},
            });
  EXPECT_EQ(claude_scan_config_to_json({}), R"({"scan_paths":[],"pinned_projects":[]})");

  struct TextCase {
    const char* text;
    const char* error;
  };
  // These readings start from text, so errors also carry a position. In the fourth reply from the
  // top that position is column 46, the brace closing the topic, since only there is `description`
  // known to be missing; a wrong string is reported at its closing quote, column 64. Spaces around
  // the object and unknown keys are accepted, but prose before it fails at column 1 and prose
  // after it at column 15.
  const TextCase replies[] = {
      {R"( {"topics":[{"id":"web","name":"Web","description":"d","keywords":["a"],"x":1}],"y":2} )",
       nullptr},
      {R"({"topics":[]})", nullptr},
      {R"({"topics":[{"id":1,"name":"n","description":"d","keywords":[]}]})",
       "invalid type: integer `1`, expected a string at line 1 column 18"},
      {R"({"topics":[{"id":"i","name":"n","keywords":[]}]})",
       "missing field `description` at line 1 column 46"},
      {R"({"topics":[{"id":"i","name":"n","description":"d","keywords":"k"}]})",
       "invalid type: string \"k\", expected a sequence at line 1 column 64"},
      {"Here you go: {\"topics\":[]}", "expected value at line 1 column 1"},
      {R"({"topics":[]} done)", "trailing characters at line 1 column 15"},
      {R"([])",
       "invalid length 0, expected struct TopicResponse with 1 element at line 1 column 2"},
  };
  for (const auto& c : replies) {
    auto got = topic_response_from_json_text(c.text);
    if (!c.error) {
      EXPECT_TRUE(got.has_value()) << c.text << " -> " << got.error();
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace nusk::agent_record_tests
