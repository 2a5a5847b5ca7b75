/*
 * Describes each agent record once as a list of named members, and reads or writes the records
 * through those descriptions. The json_record overloads are told apart by their pointer type
 * alone; the pointer itself is never used. Each keeps its description in a function-local static,
 * built on first use, so the returned reference stays valid. Field order matters: it sets the
 * positions in the array form and the order of the written text.
 */
#include "records/agent.hpp"

#include "json/declare.hpp"

namespace nusk {

const json::RecordSpec& json_record(const ToolCall*) {
  static const auto spec = json::record<ToolCall>("ToolCall", json::field("id", &ToolCall::id),
                                                  json::field("name", &ToolCall::name),
                                                  json::field("arguments", &ToolCall::arguments));
  return spec;
}

// The optional members declared with field may be absent from an object but still need a place in
// an array: ["user","hi",null,null] is read, ["user","hi"] is refused. Only attachments, declared
// with defaulted, may be left off the end.
const json::RecordSpec& json_record(const AgentMessage*) {
  static const auto spec =
      json::record<AgentMessage>("AgentMessage", json::field("role", &AgentMessage::role),
                                 json::field("content", &AgentMessage::content),
                                 json::field("tool_calls", &AgentMessage::tool_calls),
                                 json::field("tool_call_id", &AgentMessage::tool_call_id),
                                 json::defaulted("attachments", &AgentMessage::attachments));
  return spec;
}

// The two defaulted members come last, so an array may stop after messages, with three elements.
const json::RecordSpec& json_record(const AgentChatRequest*) {
  static const auto spec = json::record<AgentChatRequest>(
      "AgentChatRequest", json::field("platform", &AgentChatRequest::platform),
      json::field("model", &AgentChatRequest::model),
      json::field("messages", &AgentChatRequest::messages),
      json::defaulted("event_channel", &AgentChatRequest::event_channel),
      json::defaulted("conversation_id", &AgentChatRequest::conversation_id));
  return spec;
}

const json::RecordSpec& json_record(const TitleRequest*) {
  static const auto spec = json::record<TitleRequest>(
      "TitleRequest", json::field("platform", &TitleRequest::platform),
      json::field("model", &TitleRequest::model), json::field("message", &TitleRequest::message));
  return spec;
}

const json::RecordSpec& json_record(const ToolExecution*) {
  static const auto spec = json::record<ToolExecution>(
      "ToolExecution", json::field("tool_name", &ToolExecution::tool_name),
      json::field("arguments", &ToolExecution::arguments),
      json::field("result", &ToolExecution::result));
  return spec;
}

const json::RecordSpec& json_record(const AgentChatResult*) {
  static const auto spec = json::record<AgentChatResult>(
      "AgentChatResult", json::field("content", &AgentChatResult::content),
      json::field("tool_executions", &AgentChatResult::tool_executions),
      json::field("iterations", &AgentChatResult::iterations));
  return spec;
}

// The readers here differ only in the record type they name, which selects the description; a
// failed read comes back as error text, without a partly filled record.
std::expected<AgentChatRequest, std::string> agent_chat_request_from_value(
    const nlohmann::json& value) {
  return json::from_value<AgentChatRequest>(value);
}

std::expected<AgentMessage, std::string> agent_message_from_value(const nlohmann::json& value) {
  return json::from_value<AgentMessage>(value);
}

std::expected<ToolCall, std::string> tool_call_from_value(const nlohmann::json& value) {
  return json::from_value<ToolCall>(value);
}

std::expected<TitleRequest, std::string> title_request_from_value(const nlohmann::json& value) {
  return json::from_value<TitleRequest>(value);
}

// Follows the declared order: content, tool_executions, iterations. Reordering the fields above
// changes this text.
std::string agent_chat_result_to_json(const AgentChatResult& result) {
  return json::to_json(result);
}

nlohmann::json tool_execution_to_value(const ToolExecution& execution) {
  // A list of pairs that each start with a string becomes a JSON object, not an array. The names
  // are spelled out here apart from the ToolExecution description, so a renamed field must change
  // in both places.
  return {{"tool_name", execution.tool_name},
          {"arguments", execution.arguments},
          {"result", execution.result}};
}

}  // namespace nusk
