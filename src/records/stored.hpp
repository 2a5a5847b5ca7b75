// Project, keyword and topic lists as the commands answer them, and the JSON texts the
// knowledge graph stores in its text columns. All compact.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "json/record.hpp"
#include "records/workspace.hpp"

namespace nusk {

// One project as the knowledge graph lists it.
struct ProjectSummary {
  std::string id;
  std::string name;
  std::string description;
  std::int64_t conversation_count = 0;
};

// One conversation linked to a project.
struct ProjectConversationLink {
  std::string conv_id;
  std::string phase;
  std::int64_t order = 0;
};

struct KeywordScore {
  std::string term;
  std::string source;  // "title" or "user_message"
  std::uint32_t count = 0;
  double tfidf = 0;  // null when not finite
};

struct ConversationKeywords {
  std::string conv_id;
  std::string title;
  std::string platform;
  std::vector<KeywordScore> keywords;
  std::vector<std::string> user_prompts;
};

const json::RecordSpec& json_record(const KeywordScore*);
const json::RecordSpec& json_record(const ConversationKeywords*);

// Link objects {"conv_id","order","phase"}, in input order.
nlohmann::json project_conv_links_to_json(const std::vector<ProjectConversationLink>& links);
// Project summary objects {"conversation_count","description","id","name"}, in input order.
nlohmann::json project_summaries_to_json(const std::vector<ProjectSummary>& projects);
// A project object: the summary's members and "conversations" holding `links` (link objects).
nlohmann::json project_to_json(const ProjectSummary& project, nlohmann::json links);

std::string conversation_keywords_to_json(const std::vector<ConversationKeywords>& keywords);
std::string topics_to_json(const std::vector<Topic>& topics);

// For each topic, in order: its id, its name and the conversation numbers stored for its id
// (an empty list when the id has none).
std::vector<std::tuple<std::string, std::string, std::vector<std::size_t>>>
topic_conversation_numbers(
    const std::vector<Topic>& topics,
    const std::unordered_map<std::string, std::vector<std::size_t>>& numbers);

// The stored texts of an embedding (non-finite values as null) and of a list of texts.
std::string embedding_to_json_text(const std::vector<double>& embedding);
std::string texts_to_json_text(const std::vector<std::string>& texts);

}  // namespace nusk
