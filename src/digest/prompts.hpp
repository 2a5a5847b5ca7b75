// The prompts of the digest's model requests: the summary request for one conversation, and the
// written digest built from the graph's projects and summaries and the index's conversations.
// Pure functions: they read no store and cannot fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/time.hpp"

namespace nusk {
struct ConversationRow;
}

namespace nusk::digest {

// The most of a vault file the summary request shows the model, in characters.
inline constexpr std::size_t SUMMARY_FILE_CHARS = 12'000;

// The fixed instructions, the title, and the first SUMMARY_FILE_CHARS characters of the file.
std::string summary_prompt(std::string_view title, std::string_view file_text);

// The UTC date of `time` as "YYYY-MM-DD".
std::string utc_date_text(SysNanos time);

// The date in the first 10 characters of `text` (all of it when shorter), read as
// "YYYY-MM-DD"; none when that is not a calendar date.
std::optional<std::chrono::sys_days> parse_date_part(std::string_view text);

// The digest prompt around its three sections: the opening sentence, today's date, the
// active-projects, recent-activity and stale-projects texts (in that order, each after a blank
// line), then the instructions for the digest's Markdown sections.
std::string digest_prompt_head(std::string_view today, std::string_view active_projects,
                               std::string_view recent_activity, std::string_view stale_projects);

struct ProjectLinkInfo {
  std::string conv_id;
  std::string phase;
};

// One project as the prompt sees it, its links in the graph's order.
struct ProjectSnapshot {
  std::string name;
  std::string description;
  std::int64_t conversation_count = 0;
  std::vector<ProjectLinkInfo> links;
};

// The index's times of a linked conversation.
struct ConversationInfo {
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
};

// A graph summary; the two lists as the JSON array texts the graph stores.
struct SummaryInfo {
  std::string summary;
  std::string phase;
  std::string key_decisions;
  std::string key_topics;
};

struct DigestInputs {
  std::string today;                                            // "YYYY-MM-DD"
  const std::vector<ConversationRow>* conversations = nullptr;  // newest created first
  std::vector<ProjectSnapshot> projects;
  std::unordered_map<std::string, ConversationInfo> linked;  // by conversation id
  std::unordered_map<std::string, SummaryInfo> summaries;    // by conversation id
};

// The three sections built from the inputs, handed to digest_prompt_head.
std::string active_projects_section(const DigestInputs& inputs);
std::string recent_activity_section(const DigestInputs& inputs);
std::string stale_projects_section(const DigestInputs& inputs);
std::string build_digest_prompt(const DigestInputs& inputs);

}  // namespace nusk::digest
