// The payloads of the events the backend emits to the web front end, and the check of an
// event name. Records are written in field order; the three tree payloads are JSON values
// whose keys come out in byte order.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/record.hpp"

namespace nusk {

inline constexpr const char* EVENT_CONVERSATION_INGESTED = "vault_conversation_ingested";
inline constexpr const char* EVENT_VAULT_REINDEXING = "vault_reindexing";
inline constexpr const char* EVENT_VAULT_REINDEXED = "vault_reindexed";
// {"error": text}: the ingest server could not start or stopped; capture does not run.
inline constexpr const char* EVENT_INGEST_SERVER_FAILED = "ingest_server_failed";
// {"notice": text or null}: the window status's index notice changed (a repair began or ended).
inline constexpr const char* EVENT_INDEX_NOTICE = "index_notice";
inline constexpr const char* EVENT_KG_AGENT_HIGHLIGHT = "kg-agent-highlight";
inline constexpr const char* EVENT_CODE_EXEC_CONSENT = "code-exec-consent";
inline constexpr const char* EVENT_AGENT_PROGRESS = "agent-progress";
inline constexpr const char* EVENT_AGENT_CANCELLED = "agent-cancelled";
inline constexpr const char* EVENT_SUGGEST_PROGRESS = "suggest-progress";
inline constexpr const char* EVENT_KG_INDEX_PROGRESS = "kg_index_progress";

// After the five fields that name the file come what the vault list shows of its row, so a
// page can list an arrival without reading its file.
struct ConversationIngested {
  std::string conversation_id;
  std::string platform;
  std::string title;
  std::string file_path;
  bool skipped = false;
  std::optional<std::string> model;
  std::int64_t message_count = 0;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
};

struct CodeConsentRequest {
  std::string request_id;
  std::string language;
  std::string code;
  std::vector<std::string> dependencies;
};

// Progress of the agent loop and the project curator; absent tool keys are left out.
struct AgentToolProgress {
  std::string stage;  // "thinking", "tool_call", "tool_result", "done"
  std::optional<std::string> tool_name;
  std::optional<nlohmann::json> tool_arguments;
  std::uint32_t iteration = 0;
};

// Progress of a streamed answer; absent keys are left out.
struct AgentProgress {
  std::string stage;  // "message_delta", "reasoning_delta"
  std::optional<std::string> tool_name;
  std::uint32_t iteration = 0;
  std::optional<std::string> content_delta;
  std::optional<std::string> reasoning_delta;
  std::optional<std::string> conversation_id;
};

const json::RecordSpec& json_record(const ConversationIngested*);
const json::RecordSpec& json_record(const CodeConsentRequest*);
const json::RecordSpec& json_record(const AgentToolProgress*);
const json::RecordSpec& json_record(const AgentProgress*);

std::string conversation_ingested_to_json(const ConversationIngested& payload);
std::string code_consent_request_to_json(const CodeConsentRequest& payload);
std::string agent_tool_progress_to_json(const AgentToolProgress& payload);
std::string agent_progress_to_json(const AgentProgress& payload);

// Letters and digits (Unicode), "-", "/", ":" and "_" only; the error names the event.
std::expected<void, std::string> check_event_name(std::string_view name);

// The highlight payload from the tool's arguments: "focus" true only for the JSON value true;
// "node_ids" the text elements of a "node_ids" array (empty when missing or not an array).
nlohmann::json highlight_payload(const nlohmann::json& tool_arguments);

// The payload of a cancelled chat; each tool call is (name, arguments).
nlohmann::json cancellation_payload(
    const std::string& content, const std::optional<std::string>& conversation_id,
    std::uint32_t iteration, const std::string& reasoning,
    const std::vector<std::pair<std::string, nlohmann::json>>& tool_calls);

nlohmann::json index_progress_payload(std::uint32_t current, const std::string& title,
                                      std::uint32_t total);

}  // namespace nusk
