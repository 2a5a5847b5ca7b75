/*
 * Turns project, keyword and topic data into JSON by two routes. Keyword records, topics,
 * embeddings and text lists go straight to text through json::write_as. Projects and their links
 * become nlohmann::json values, which can be nested in a larger answer before anything is dumped.
 * Input order is kept in every list.
 */
#include "records/stored.hpp"

#include "json/declare.hpp"

namespace nusk {

const json::RecordSpec& json_record(const KeywordScore*) {
  using R = KeywordScore;
  // The order of the fields here is the order of the members in the written text.
  static const auto spec = json::record<R>(
      "KeywordScore", json::field("term", &R::term), json::field("source", &R::source),
      json::field("count", &R::count), json::field("tfidf", &R::tfidf));
  return spec;
}

const json::RecordSpec& json_record(const ConversationKeywords*) {
  using R = ConversationKeywords;
  static const auto spec = json::record<R>(
      "ConversationKeywords", json::field("conv_id", &R::conv_id), json::field("title", &R::title),
      json::field("platform", &R::platform), json::field("keywords", &R::keywords),
      json::field("user_prompts", &R::user_prompts));
  return spec;
}

nlohmann::json project_conv_links_to_json(const std::vector<ProjectConversationLink>& links) {
  auto out = nlohmann::json::array();
  for (const auto& link : links) {
    // Each inner pair starts with a string, so the library reads the braces as an object and not
    // as an array of arrays.
    out.push_back({{"conv_id", link.conv_id}, {"order", link.order}, {"phase", link.phase}});
  }
  return out;
}

namespace {
// Shared by the list and the single-project form, so both carry the same four members.
nlohmann::json summary_object(const ProjectSummary& p) {
  return {{"conversation_count", p.conversation_count},
          {"description", p.description},
          {"id", p.id},
          {"name", p.name}};
}
}  // namespace

nlohmann::json project_summaries_to_json(const std::vector<ProjectSummary>& projects) {
  auto out = nlohmann::json::array();
  for (const auto& p : projects) out.push_back(summary_object(p));
  return out;
}

nlohmann::json project_to_json(const ProjectSummary& project, nlohmann::json links) {
  nlohmann::json out = summary_object(project);
  // The key is added last but is written second, after "conversation_count", because
  // nlohmann::json keeps object members sorted by key.
  out["conversations"] = std::move(links);
  return out;
}

std::string conversation_keywords_to_json(const std::vector<ConversationKeywords>& keywords) {
  return json::write_as(keywords);
}

std::string topics_to_json(const std::vector<Topic>& topics) { return json::write_as(topics); }

std::vector<std::tuple<std::string, std::string, std::vector<std::size_t>>>
topic_conversation_numbers(
    const std::vector<Topic>& topics,
    const std::unordered_map<std::string, std::vector<std::size_t>>& numbers) {
  std::vector<std::tuple<std::string, std::string, std::vector<std::size_t>>> out;
  out.reserve(topics.size());
  for (const auto& topic : topics) {
    // Looked up with find because the map is const and a topic without numbers must still yield an
    // entry, with an empty list.
    auto it = numbers.find(topic.id);
    out.emplace_back(topic.id, topic.name,
                     it == numbers.end() ? std::vector<std::size_t>{} : it->second);
  }
  return out;
}

std::string embedding_to_json_text(const std::vector<double>& embedding) {
  return json::write_as(embedding);
}

std::string texts_to_json_text(const std::vector<std::string>& texts) {
  return json::write_as(texts);
}

}  // namespace nusk
