/*
 * Describes stored conversation rows and search hits as JSON records and turns lists of either
 * into text. The json_record overloads pair a key with a struct member, and their unnamed pointer
 * parameter serves only to pick the overload by type. The two list functions pass the whole vector
 * to json::write_as.
 */
#include "records/conversation.hpp"

#include "json/declare.hpp"

namespace nusk {

const json::RecordSpec& json_record(const ConversationRow*) {
  using R = ConversationRow;
  // A function-local static is initialized once, on the first call, even if threads race, so the
  // returned reference outlives the call.
  static const auto spec = json::record<R>(
      "ConversationRow", json::field("id", &R::id),
      json::field("conversation_id", &R::conversation_id), json::field("platform", &R::platform),
      json::field("title", &R::title), json::field("model", &R::model),
      json::field("message_count", &R::message_count), json::field("file_path", &R::file_path),
      json::field("content_hash", &R::content_hash), json::field("created_at", &R::created_at),
      json::field("updated_at", &R::updated_at), json::field("indexed_at", &R::indexed_at),
      json::field("preview", &R::preview));
  return spec;
}

const json::RecordSpec& json_record(const SearchHit*) {
  using R = SearchHit;
  static const auto spec =
      json::record<R>("SearchHit", json::field("conversation_id", &R::conversation_id),
                      json::field("platform", &R::platform), json::field("title", &R::title),
                      json::field("file_path", &R::file_path), json::field("snippet", &R::snippet),
                      json::field("role", &R::role), json::field("rank", &R::rank));
  return spec;
}

std::string conversation_rows_to_json(const std::vector<ConversationRow>& rows) {
  return json::write_as(rows);
}

std::string search_hits_to_json(const std::vector<SearchHit>& hits) { return json::write_as(hits); }

}  // namespace nusk
