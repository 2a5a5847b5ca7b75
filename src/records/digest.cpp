/*
 * Maps the digest cards, the generated digest and the project recommendations and suggestions to
 * JSON, for writing. Every record type has a json_record overload that holds its table of keys and
 * member pointers in a static, built on first use and returned by reference. The four functions at
 * the end hand over a single record through json::to_json or a vector through json::write_as.
 */
#include "records/digest.hpp"

#include "json/declare.hpp"

namespace nusk {

const json::RecordSpec& json_record(const DigestResult*) {
  using R = DigestResult;
  static const auto spec = json::record<R>("DigestResult", json::field("content", &R::content),
                                           json::field("generated_at", &R::generated_at),
                                           json::field("from_cache", &R::from_cache));
  return spec;
}

const json::RecordSpec& json_record(const DigestItem*) {
  using R = DigestItem;
  // No field is wrapped in omitted_when_none and the table does not end in leave_out_none, which
  // is why a card without a model still carries a "model" key, set to null. Adding either call
  // would change the set of keys the front end receives.
  static const auto spec = json::record<R>(
      "DigestItem", json::field("conversation_id", &R::conversation_id),
      json::field("platform", &R::platform), json::field("title", &R::title),
      json::field("model", &R::model), json::field("message_count", &R::message_count),
      json::field("file_path", &R::file_path), json::field("preview", &R::preview),
      json::field("updated_at", &R::updated_at), json::field("created_at", &R::created_at),
      json::field("status", &R::status), json::field("reason", &R::reason),
      json::field("summary", &R::summary), json::field("last_role", &R::last_role),
      json::field("days_inactive", &R::days_inactive),
      json::field("snoozed_until", &R::snoozed_until), json::field("project_id", &R::project_id),
      json::field("project_name", &R::project_name), json::field("project_hint", &R::project_hint),
      json::field("key_topics", &R::key_topics), json::field("is_unresolved", &R::is_unresolved),
      json::field("attention_reason", &R::attention_reason), json::field("seen_at", &R::seen_at),
      json::field("topics", &R::topics));
  return spec;
}

const json::RecordSpec& json_record(const ConversationRecommendation*) {
  using R = ConversationRecommendation;
  static const auto spec = json::record<R>(
      "ConversationRecommendation", json::field("conversation_id", &R::conversation_id),
      json::field("file_path", &R::file_path), json::field("title", &R::title),
      json::field("reason", &R::reason));
  return spec;
}

const json::RecordSpec& json_record(const ProjectRecommendations*) {
  using R = ProjectRecommendations;
  // The "recommendations" member is a vector of records, so its elements are written through the
  // ConversationRecommendation table above: one result gives an object holding an array of
  // four-key objects, followed by "summary".
  static const auto spec =
      json::record<R>("ProjectRecommendations", json::field("recommendations", &R::recommendations),
                      json::field("summary", &R::summary));
  return spec;
}

const json::RecordSpec& json_record(const ProjectSuggestion*) {
  using R = ProjectSuggestion;
  // Ids and titles go out as two separate arrays of strings, not as an array of pairs.
  static const auto spec =
      json::record<R>("ProjectSuggestion", json::field("suggested_name", &R::suggested_name),
                      json::field("suggested_description", &R::suggested_description),
                      json::field("conversation_ids", &R::conversation_ids),
                      json::field("conversation_titles", &R::conversation_titles));
  return spec;
}

std::string digest_result_to_json(const DigestResult& result) { return json::to_json(result); }

std::string digest_items_to_json(const std::vector<DigestItem>& items) {
  // The argument is a vector, so the text is a bare array of cards with no enclosing object.
  return json::write_as(items);
}

std::string project_recommendations_to_json(const ProjectRecommendations& recommendations) {
  return json::to_json(recommendations);
}

std::string project_suggestions_to_json(const std::vector<ProjectSuggestion>& suggestions) {
  return json::write_as(suggestions);
}

}  // namespace nusk
