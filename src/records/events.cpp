/*
 * Builds the JSON for events sent to the front end, in two ways. Fixed records go through a
 * json_record table and json::to_json, which keeps the order of the table, while the highlight,
 * cancellation and index progress payloads are assembled as nlohmann::json values, whose objects
 * sort their keys. A separate check decides whether a string may serve as an event name.
 */
#include "records/events.hpp"

#include "json/declare.hpp"
#include "records/text.hpp"

namespace nusk {

const json::RecordSpec& json_record(const ConversationIngested*) {
  using R = ConversationIngested;
  // Without leave_out_none, the keys "model", "created_at" and "updated_at" are present even when
  // their members hold no value.
  static const auto spec = json::record<R>(
      "ConversationIngested", json::field("conversation_id", &R::conversation_id),
      json::field("platform", &R::platform), json::field("title", &R::title),
      json::field("file_path", &R::file_path), json::field("skipped", &R::skipped),
      json::field("model", &R::model), json::field("message_count", &R::message_count),
      json::field("created_at", &R::created_at), json::field("updated_at", &R::updated_at));
  return spec;
}

const json::RecordSpec& json_record(const CodeConsentRequest*) {
  using R = CodeConsentRequest;
  static const auto spec =
      json::record<R>("CodeConsentRequest", json::field("request_id", &R::request_id),
                      json::field("language", &R::language), json::field("code", &R::code),
                      json::field("dependencies", &R::dependencies));
  return spec;
}

const json::RecordSpec& json_record(const AgentToolProgress*) {
  using R = AgentToolProgress;
  // leave_out_none applies to the whole record: a "thinking" stage at iteration 1 with no tool
  // gives {"stage":"thinking","iteration":1}, with no null tool keys.
  static const auto spec = json::record<R>("AgentToolProgress", json::field("stage", &R::stage),
                                           json::field("tool_name", &R::tool_name),
                                           json::field("tool_arguments", &R::tool_arguments),
                                           json::field("iteration", &R::iteration))
                               .leave_out_none();
  return spec;
}

const json::RecordSpec& json_record(const AgentProgress*) {
  using R = AgentProgress;
  static const auto spec = json::record<R>("AgentProgress", json::field("stage", &R::stage),
                                           json::field("tool_name", &R::tool_name),
                                           json::field("iteration", &R::iteration),
                                           json::field("content_delta", &R::content_delta),
                                           json::field("reasoning_delta", &R::reasoning_delta),
                                           json::field("conversation_id", &R::conversation_id))
                               .leave_out_none();
  return spec;
}

std::string conversation_ingested_to_json(const ConversationIngested& payload) {
  return json::to_json(payload);
}

std::string code_consent_request_to_json(const CodeConsentRequest& payload) {
  return json::to_json(payload);
}

std::string agent_tool_progress_to_json(const AgentToolProgress& payload) {
  return json::to_json(payload);
}

std::string agent_progress_to_json(const AgentProgress& payload) { return json::to_json(payload); }

// Visits the whole name even after a bad character, because the callback has no way to stop the
// walk; ok can only go from true to false. "agent-progress" passes, while "a b" fails on its space
// and is quoted at the end of the error. An empty name passes, as no character clears the flag.
std::expected<void, std::string> check_event_name(std::string_view name) {
  bool ok = true;
  for_each_char(name, [&](char32_t c) {
    // U+FFFD, the replacement character that decoders commonly give for malformed bytes, is
    // refused by its own test before is_alphanumeric is asked.
    ok =
        ok && (c == '-' || c == '/' || c == ':' || c == '_' || (c != 0xfffd && is_alphanumeric(c)));
  });
  if (ok) return {};
  return std::unexpected("Event names may only hold letters, digits, '-', '/', ':' and '_': " +
                         std::string(name));
}

// Tolerates arguments of the wrong shape instead of failing: {"focus":1,"node_ids":["a",5,"b"]}
// gives {"focus":false,"node_ids":["a","b"]}. The order of the ids and any duplicates are kept.
nlohmann::json highlight_payload(const nlohmann::json& tool_arguments) {
  bool focus = false;
  // Created as an array so that an empty result is written as [] and not as null, the value of a
  // default-constructed nlohmann::json.
  auto ids = nlohmann::json::array();
  if (tool_arguments.is_object()) {
    if (auto it = tool_arguments.find("focus"); it != tool_arguments.end()) {
      // The type test must come first, since get<bool>() throws on a value that is not a boolean.
      focus = it->is_boolean() && it->get<bool>();
    }
    if (auto it = tool_arguments.find("node_ids"); it != tool_arguments.end() && it->is_array()) {
      for (const auto& id : *it) {
        if (id.is_string()) ids.push_back(id);
      }
    }
  }
  return {{"focus", focus}, {"node_ids", std::move(ids)}};
}

nlohmann::json cancellation_payload(
    const std::string& content, const std::optional<std::string>& conversation_id,
    std::uint32_t iteration, const std::string& reasoning,
    const std::vector<std::pair<std::string, nlohmann::json>>& tool_calls) {
  auto calls = nlohmann::json::array();
  for (const auto& [name, arguments] : tool_calls) {
    // Because calls is already an array, the two pairs are read as one object and appended as a
    // single element.
    calls.push_back({{"name", name}, {"arguments", arguments}});
  }
  nlohmann::json out = {{"content", content},
                        {"iteration", iteration},
                        {"reasoning", reasoning},
                        {"tool_calls", std::move(calls)}};
  // The key is present in either case, null when there is no conversation. Although it is assigned
  // last, sorting places it second, between "content" and "iteration".
  out["conversation_id"] = conversation_id ? nlohmann::json(*conversation_id) : nullptr;
  return out;
}

nlohmann::json index_progress_payload(std::uint32_t current, const std::string& title,
                                      std::uint32_t total) {
  return {{"current", current}, {"title", title}, {"total", total}};
}

}  // namespace nusk
