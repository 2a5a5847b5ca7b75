// Rows of the conversation index as the front end lists and searches them (written only).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace nusk {

// One row of the index's conversations table.
struct ConversationRow {
  std::int64_t id = 0;
  std::string conversation_id;
  std::string platform;
  std::string title;
  std::optional<std::string> model;
  std::int64_t message_count = 0;
  std::string file_path;
  std::string content_hash;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::string indexed_at;
  std::optional<std::string> preview;
};

// One full-text search result; `rank` is written null when not finite.
struct SearchHit {
  std::string conversation_id;
  std::string platform;
  std::string title;
  std::string file_path;
  std::string snippet;
  std::string role;
  double rank = 0;
};

const json::RecordSpec& json_record(const ConversationRow*);
const json::RecordSpec& json_record(const SearchHit*);

std::string conversation_rows_to_json(const std::vector<ConversationRow>& rows);
std::string search_hits_to_json(const std::vector<SearchHit>& hits);

}  // namespace nusk
