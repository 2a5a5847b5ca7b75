// The records of the in-app agent chat and of title requests (read from IPC arguments), the
// in-memory tool call, and the chat's answer (written).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "records/ingest.hpp"

namespace nusk {

// A tool call requested by a model; `arguments` is a value, not JSON text. `id` may be empty.
struct ToolCall {
  std::string id;
  std::string name;
  nlohmann::json arguments;
};

struct AgentMessage {
  std::string role;
  std::optional<std::string> content;
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
  std::optional<std::vector<Attachment>> attachments;
};

struct AgentChatRequest {
  std::string platform;
  std::string model;
  std::vector<AgentMessage> messages;
  std::optional<std::string> event_channel;    // no value: "agent-progress"
  std::optional<std::string> conversation_id;  // no value: the loop makes an "anon-" key
};

struct TitleRequest {
  std::string platform;
  std::string model;
  std::string message;
};

// One tool call run by the agent.
struct ToolExecution {
  std::string tool_name;
  nlohmann::json arguments;
  std::string result;
};

struct AgentChatResult {
  std::string content;
  std::vector<ToolExecution> tool_executions;
  std::uint32_t iterations = 0;
};

const json::RecordSpec& json_record(const ToolCall*);
const json::RecordSpec& json_record(const AgentMessage*);
const json::RecordSpec& json_record(const AgentChatRequest*);
const json::RecordSpec& json_record(const TitleRequest*);
const json::RecordSpec& json_record(const ToolExecution*);
const json::RecordSpec& json_record(const AgentChatResult*);

std::expected<AgentChatRequest, std::string> agent_chat_request_from_value(
    const nlohmann::json& value);
std::expected<AgentMessage, std::string> agent_message_from_value(const nlohmann::json& value);
std::expected<ToolCall, std::string> tool_call_from_value(const nlohmann::json& value);
std::expected<TitleRequest, std::string> title_request_from_value(const nlohmann::json& value);

std::string agent_chat_result_to_json(const AgentChatResult& result);
// The execution as a value (keys then come out in byte order: arguments, result, tool_name).
nlohmann::json tool_execution_to_value(const ToolExecution& execution);

}  // namespace nusk
