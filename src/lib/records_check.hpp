// The record checks of the command arguments that take records: each runs the record's own
// value reader, so a refusal ends in that reader's error text.
#pragma once

#include "state/command.hpp"

namespace nusk::lib {

RecordCheck check_title_request();
RecordCheck check_agent_chat_request();
RecordCheck check_ingest_payload();
RecordCheck check_claude_scan_config();
RecordCheck check_claude_templates();
RecordCheck check_app_config();

}  // namespace nusk::lib
