/*
 * Turns record readers that return a value or an error into checks that keep only the error, so a
 * check accepts exactly what its reader can read.
 */
#include "lib/records_check.hpp"

#include "config/app_config.hpp"
#include "json/declare.hpp"
#include "records/agent.hpp"
#include "records/ingest.hpp"
#include "records/workspace.hpp"

namespace nusk::lib {

namespace {

// The check of a reader: no value when it reads, otherwise its error text.
template <typename Reader>
RecordCheck checked_by(Reader reader) {
  // Captured by copy, since the parameter is gone once checked_by returns and the check runs
  // later.
  return [reader](const nlohmann::json& value) -> std::optional<std::string> {
    auto read = reader(value);
    // The record just read is dropped here; an empty optional means accepted.
    if (read) return std::nullopt;
    return read.error();
  };
}

}  // namespace

RecordCheck check_title_request() { return checked_by(title_request_from_value); }
RecordCheck check_agent_chat_request() { return checked_by(agent_chat_request_from_value); }
RecordCheck check_ingest_payload() { return checked_by(ingest_payload_from_value); }
RecordCheck check_claude_scan_config() { return checked_by(claude_scan_config_from_value); }
RecordCheck check_claude_templates() {
  // The argument is a list, so the generic reader is instantiated for the whole vector.
  return checked_by(json::read_value_as<std::vector<ClaudeTemplate>>);
}
RecordCheck check_app_config() { return checked_by(app_config_from_value); }

}  // namespace nusk::lib
