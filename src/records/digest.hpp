// Digest cards, the generated digest and the project curator's answers (written only).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace nusk {

// The digest text with the time it was generated; from_cache starts as false, so code that serves
// a stored digest has to set it.
struct DigestResult {
  std::string content;
  std::string generated_at;
  bool from_cache = false;
};

// One card of the digest: all 23 keys are always written, absent values as null.
struct DigestItem {
  std::string conversation_id;
  std::string platform;
  std::string title;
  std::optional<std::string> model;
  std::int64_t message_count = 0;
  std::string file_path;
  std::optional<std::string> preview;
  std::optional<std::string> updated_at;
  std::optional<std::string> created_at;
  std::string status;
  std::string reason;
  std::optional<std::string> summary;
  std::optional<std::string> last_role;
  // Optional so that an unknown count stays distinct from 0 days.
  std::optional<std::int64_t> days_inactive;
  std::optional<std::string> snoozed_until;
  std::optional<std::string> project_id;
  std::optional<std::string> project_name;
  std::optional<std::string> project_hint;
  // Three states are possible: no value, written as null, an empty list, and a filled list.
  std::optional<std::vector<std::string>> key_topics;
  // No value means undecided and is written as null, which differs from an explicit false.
  std::optional<bool> is_unresolved;
  std::optional<std::string> attention_reason;
  std::optional<std::string> seen_at;
  std::optional<std::vector<std::string>> topics;
};

// An element of ProjectRecommendations::recommendations; all four members are plain strings, so an
// unset one is empty text and not null.
struct ConversationRecommendation {
  std::string conversation_id;
  std::string file_path;
  std::string title;
  std::string reason;
};

struct ProjectRecommendations {
  std::vector<ConversationRecommendation> recommendations;
  std::string summary;
};

// A proposed project with the conversations it would hold. The ids and titles are independent
// vectors, so whoever fills them must keep the same order if entries are to be matched by index.
struct ProjectSuggestion {
  std::string suggested_name;
  std::string suggested_description;
  std::vector<std::string> conversation_ids;
  std::vector<std::string> conversation_titles;
};

// The argument selects a record by its pointer type and is not read, so a null pointer of the
// right type is enough.
const json::RecordSpec& json_record(const DigestResult*);
const json::RecordSpec& json_record(const DigestItem*);
const json::RecordSpec& json_record(const ConversationRecommendation*);
const json::RecordSpec& json_record(const ProjectRecommendations*);
const json::RecordSpec& json_record(const ProjectSuggestion*);

std::string digest_result_to_json(const DigestResult& result);
std::string digest_items_to_json(const std::vector<DigestItem>& items);
std::string project_recommendations_to_json(const ProjectRecommendations& recommendations);
std::string project_suggestions_to_json(const std::vector<ProjectSuggestion>& suggestions);

}  // namespace nusk
