/*
 * Builds the two prompts sent to a model: one that asks for a JSON summary of a single
 * conversation, and one that asks for a markdown digest of the whole vault. The digest prompt is
 * put together from three sections, each computed from the same DigestInputs, followed by fixed
 * instructions. Dates travel as text and are compared as text; they are parsed just where days
 * must be counted. Missing or unreadable data turns into words such as "unknown" or "none", or
 * drops an entry, and is not reported as an error.
 */
#include "digest/prompts.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>

#include "common/utf8.hpp"
#include "json/parse.hpp"
#include "records/conversation.hpp"

namespace nusk::digest {
namespace {

// Joined with line breaks by summary_prompt, which appends the title straight after the last
// entry, so that entry must stay last and keep its trailing blank. The array size must match the
// entries: a larger one would add empty lines between the label and the title. A forgotten comma
// would merge two entries into one.
constexpr std::array<std::string_view, 15> SUMMARY_LINES = {
    "You are analyzing an archived AI conversation. Output a single JSON object with these "
    "fields and NOTHING else (no prose, no markdown fences):",
    "",
    "{",
    "  \"summary\": \"One or two sentences describing what the conversation is about and what "
    "state it is in.\",",
    "  \"project_hint\": \"A short name (2-5 words) guessing the broader project/topic this "
    "belongs to. Use title-case. If uncertain, return an empty string.\",",
    "  \"phase\": \"One of: ideation, design, implementation, debugging, review, exploration\",",
    "  \"key_topics\": [\"up to 5 short topic keywords\"],",
    "  \"key_decisions\": [\"up to 3 concrete decisions made, if any\"],",
    "  \"is_unresolved\": true or false,",
    "  \"attention_reason\": \"MAX 3 WORDS. Short noun phrase, title-case, no punctuation. E.g. "
    "'Open question', 'Stalled plan', 'Needs benchmarking'. Empty string if is_unresolved is "
    "false.\"",
    "}",
    "",
    "Judging `is_unresolved`: set it to true ONLY if the user would benefit from revisiting this "
    "conversation. Typical signals: the user's last question wasn't fully answered; the assistant "
    "proposed a plan that was never confirmed or executed; the conversation ends mid-task (e.g., "
    "with TODOs, incomplete code, pending experiments); the user expressed confusion/frustration "
    "that wasn't resolved. Set it to false when the conversation reaches a natural conclusion "
    "(answer given and acknowledged, task completed, casual exchange, clearly abandoned by "
    "choice).",
    "",
    "Conversation title: ",
};

// Refers to "the data above", so it has to follow the three sections. Its stale rule of 7 days is
// plain text and must be changed together with STALE_DAYS.
constexpr std::string_view DIGEST_INSTRUCTIONS =
    "Generate a digest using **exactly** these markdown sections. Each section starts with `## `.\n"
    "\n"
    "## What you've been working on\n"
    "One short paragraph: what topics, how many conversations, which platforms. No bullet list "
    "here.\n"
    "\n"
    "## Project progress\n"
    "A bullet per project in this format:\n"
    "- **Project Name** \u2014 current phase, brief activity summary\n"
    "  > Suggested next step or action (use a blockquote)\n"
    "\n"
    "Include conversation count parenthetically. Show phase progression (e.g. ideation \u2192 "
    "design \u2192 implementation) when multiple phases exist.\n"
    "\n"
    "## Reminders\n"
    "Stale or forgotten projects (no activity in 7+ days) with a gentle nudge.\n"
    "Format each as:\n"
    "- **Project Name** \u2014 last active N days ago, was in [phase]\n"
    "  > Suggested way to pick it back up (use a blockquote)\n"
    "\n"
    "If nothing is stale, write: \"All projects have recent activity \u2014 nice work!\"\n"
    "\n"
    "## Highlights\n"
    "Notable decisions, breakthroughs, or key topics from recent conversations. Use a short "
    "bullet list.\n"
    "If nothing notable, omit this section entirely.\n"
    "\n"
    "Formatting rules:\n"
    "- Bold project names with **Name**\n"
    "- Use `> blockquote` for all actionable suggestions\n"
    "- Keep each section under 80 words \u2014 the layout shows sections side by side in columns\n"
    "- Keep total output under 400 words\n"
    "- Never invent information not present in the data above\n"
    "- Be conversational but concise";

// Caps a project's decisions and its topics separately, fifteen of each.
constexpr std::size_t MAX_LISTED = 15;
constexpr std::size_t MAX_RECENT_SUMMARIES = 3;
constexpr std::size_t MAX_RECENT_CONVERSATIONS = 30;
// The section headings spell out both 7-day limits as text, so a new value here or in STALE_DAYS
// needs new headings too.
constexpr int RECENT_DAYS = 7;
constexpr int STALE_DAYS = 7;

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// The string elements of a stored JSON array text; nothing when it is not such an array.
std::vector<std::string> stored_texts(const std::string& text) {
  std::vector<std::string> out;
  auto value = json::parse(text);
  if (!value || !value->is_array()) return out;
  for (const auto& element : *value) {
    // One element of another type discards the whole list: ["a", 1] gives nothing, not "a".
    if (!element.is_string()) return {};
    out.push_back(element.get<std::string>());
  }
  return out;
}

std::optional<std::chrono::sys_days> today_of(const DigestInputs& inputs) {
  return parse_date_part(inputs.today);
}

// Whole days from the date part of `date_text` to today; none when either does not parse.
std::optional<long long> days_to_today(const DigestInputs& inputs, std::string_view date_text) {
  auto today = today_of(inputs);
  auto date = parse_date_part(date_text);
  if (!today || !date) return std::nullopt;
  // Negative when the date lies after today; the callers deal with that themselves.
  return (*today - *date).count();
}

// Prefers the last update over the creation. The fallback is the caller's mark for an undated
// conversation: a word to print in project_entry, an empty text that loses each comparison in
// stale_projects_section.
std::string date_text_of(const ConversationInfo& info, std::string_view fallback) {
  if (info.updated_at) return *info.updated_at;
  if (info.created_at) return *info.created_at;
  return std::string(fallback);
}

// Walks the project's links once to gather dates, phases and summary data, then trims the lists
// and prints them. A link whose conversation is not in `linked` adds no date, but its phase and
// its summary still count.
std::string project_entry(const DigestInputs& inputs, const ProjectSnapshot& project) {
  std::string started = "unknown";
  std::string last = "unknown";
  std::vector<std::string> phases;
  std::vector<std::string> decisions;
  std::vector<std::string> topics;
  std::vector<std::string> recent;
  for (const auto& link : project.links) {
    if (auto info = inputs.linked.find(link.conv_id); info != inputs.linked.end()) {
      const std::string date = date_text_of(info->second, "unknown");
      // Text comparison gives time order here as long as the dates share one layout that starts
      // with the year.
      if (started == "unknown" || date < started) started = date;
      if (last == "unknown" || date > last) last = date;
    }
    phases.push_back(link.phase);
    if (auto summary = inputs.summaries.find(link.conv_id); summary != inputs.summaries.end()) {
      for (auto& d : stored_texts(summary->second.key_decisions)) decisions.push_back(std::move(d));
      for (auto& t : stored_texts(summary->second.key_topics)) topics.push_back(std::move(t));
      // Takes the first three summaries that are not empty, in the order of the links; nothing
      // here sorts them by date.
      if (!summary->second.summary.empty() && recent.size() < MAX_RECENT_SUMMARIES) {
        recent.push_back(summary->second.summary);
      }
    }
  }

  std::string days = "unknown";
  if (last != "unknown") {
    // A last activity after today would give a negative count, so it stays "unknown".
    if (auto n = days_to_today(inputs, last); n && *n >= 0) days = std::to_string(*n);
  }
  std::vector<std::string> progression;
  for (auto& phase : phases) {
    // Drops only repeats that follow each other, so a return to an earlier phase remains visible:
    // design, design, review, design becomes design, review, design.
    if (progression.empty() || progression.back() != phase) progression.push_back(phase);
  }
  // Decisions keep the order of the links and may repeat; the first fifteen stay.
  if (decisions.size() > MAX_LISTED) decisions.resize(MAX_LISTED);
  // std::unique removes only neighbouring duplicates, hence the sort. Cutting afterwards makes the
  // limit count distinct topics, and the fifteen that stay are the first in byte order.
  std::sort(topics.begin(), topics.end());
  topics.erase(std::unique(topics.begin(), topics.end()), topics.end());
  if (topics.size() > MAX_LISTED) topics.resize(MAX_LISTED);

  std::string entry = "- Project: " + project.name;
  entry += "\n  Description: " + project.description;
  entry += "\n  Started: " + started;
  entry += "\n  Last activity: " + last;
  entry += "\n  Days since last activity: " + days;
  entry += "\n  Phase progression: " + join(progression, " \u2192 ");
  // Comes from the snapshot and is not counted from `links`.
  entry += "\n  Conversations: " + std::to_string(project.conversation_count);
  entry +=
      "\n  Key decisions: " + (decisions.empty() ? std::string("none") : join(decisions, ", "));
  entry += "\n  Key topics: " + (topics.empty() ? std::string("none") : join(topics, ", "));
  if (!recent.empty()) {
    entry += "\n  Recent summaries:\n";
    std::vector<std::string> lines;
    for (const auto& s : recent) lines.push_back("    - " + s);
    entry += join(lines, "\n");
  }
  return entry;
}

}  // namespace

std::string summary_prompt(std::string_view title, std::string_view file_text) {
  std::string prompt;
  for (std::size_t i = 0; i < SUMMARY_LINES.size(); ++i) {
    if (i) prompt += '\n';
    prompt += SUMMARY_LINES[i];
  }
  prompt += title;
  prompt += "\n\nConversation content:\n";
  // Only the conversation text is cut to the limit; the instructions and the title go in whole.
  prompt += utf8_prefix_chars(file_text, SUMMARY_FILE_CHARS);
  return prompt;
}

std::string utc_date_text(SysNanos time) {
  // Flooring rather than truncating keeps times before 1970 on their own day: 1969-12-31 23:00
  // would otherwise round towards zero, to 1970-01-01.
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(time)};
  char text[16];
  // Zero padding makes text order equal date order for four-digit years, which the cutoff in
  // recent_activity_section relies on.
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

// Reads the leading YYYY-MM-DD and ignores what follows, so a time or zone offset does not shift
// the day: "2024-03-01T23:30:00-05:00" is 1 March.
std::optional<std::chrono::sys_days> parse_date_part(std::string_view text) {
  text = text.substr(0, std::min<std::size_t>(text.size(), 10));
  // The length test comes first because the fixed positions below are read without further checks.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto number = [&](std::size_t at, std::size_t length) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  auto year = number(0, 4);
  auto month = number(5, 2);
  auto day = number(8, 2);
  if (!year || !month || !day) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // Digits alone do not make a date: "2024-02-30" passes the steps above and is turned down here.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date);
}

std::string digest_prompt_head(std::string_view today, std::string_view active_projects,
                               std::string_view recent_activity, std::string_view stale_projects) {
  std::string prompt =
      "You are analyzing a user's AI conversation vault to produce a concise, actionable "
      "digest.\n\nToday's date: ";
  prompt += today;
  for (std::string_view section : {active_projects, recent_activity, stale_projects}) {
    prompt += "\n\n";
    prompt += section;
  }
  prompt += "\n\n";
  prompt += DIGEST_INSTRUCTIONS;
  return prompt;
}

// With no projects the section is just its heading with a count of 0.
std::string active_projects_section(const DigestInputs& inputs) {
  std::vector<std::string> lines;
  lines.push_back("## Active Projects (" + std::to_string(inputs.projects.size()) + ")");
  for (const auto& project : inputs.projects) lines.push_back(project_entry(inputs, project));
  return join(lines, "\n");
}

std::string recent_activity_section(const DigestInputs& inputs) {
  // Stays empty when today does not parse; no text sorts before an empty one, so then each dated
  // row passes.
  std::string cutoff;
  if (auto today = today_of(inputs)) {
    // For today 2024-03-10 this is "2024-03-03". A timestamp on that day, such as
    // "2024-03-03T08:00", is longer and sorts after it, so the seventh day back is included.
    cutoff = utc_date_text(SysNanos(*today - std::chrono::days(RECENT_DAYS)));
  }
  struct Recent {
    const ConversationRow* row;
    std::string date;
  };
  std::vector<Recent> recent;
  if (inputs.conversations) {
    for (const auto& row : *inputs.conversations) {
      // Ends the scan at thirty matches, so which rows appear depends on the order of
      // `conversations`, and the count printed below does not exceed 30.
      if (recent.size() == MAX_RECENT_CONVERSATIONS) break;
      // Creation comes first, the reverse of date_text_of, because the section counts new
      // conversations: one made last year and updated yesterday is left out.
      const auto& date = row.created_at ? row.created_at : row.updated_at;
      if (!date || *date < cutoff) continue;
      recent.push_back({&row, *date});
    }
  }
  std::vector<std::string> platforms;
  for (const auto& r : recent) {
    // A linear search keeps the platforms in the order they first appear.
    if (std::find(platforms.begin(), platforms.end(), r.row->platform) == platforms.end()) {
      platforms.push_back(r.row->platform);
    }
  }
  std::vector<std::string> lines;
  lines.push_back("## Recent Activity (last 7 days)");
  lines.push_back("- " + std::to_string(recent.size()) + " new conversations");
  lines.push_back("- Platforms: " + join(platforms, ", "));
  for (const auto& r : recent) {
    auto summary = inputs.summaries.find(r.row->conversation_id);
    const bool has = summary != inputs.summaries.end();
    // A conversation without a stored summary is still listed, with its phase as "unknown".
    std::string line = "- [" + r.date + "] " + r.row->title + " (" + r.row->platform +
                       ") - Phase: " + (has ? summary->second.phase : std::string("unknown"));
    if (has && !summary->second.summary.empty()) line += "\n  Summary: " + summary->second.summary;
    lines.push_back(std::move(line));
  }
  return join(lines, "\n");
}

std::string stale_projects_section(const DigestInputs& inputs) {
  std::vector<std::string> lines;
  lines.push_back("## Stale Projects (no activity in 7+ days)");
  for (const auto& project : inputs.projects) {
    // Empty sorts before any date, so the first dated link wins and undated ones do not. The phase
    // is taken together with the date and so belongs to the latest conversation; on equal dates
    // the earlier link keeps its place.
    std::string latest;
    std::string phase;
    for (const auto& link : project.links) {
      auto info = inputs.linked.find(link.conv_id);
      if (info == inputs.linked.end()) continue;
      const std::string date = date_text_of(info->second, "");
      if (date > latest) {
        latest = date;
        phase = link.phase;
      }
    }
    // A project without a dated conversation has no age to judge and is not listed.
    if (latest.empty()) continue;
    auto days = days_to_today(inputs, latest);
    // Exactly seven days is stale: with today 2024-03-10, activity on 2024-03-03 is listed and on
    // 2024-03-04 is not. Dates after today give negative counts and drop out as well.
    if (!days || *days < STALE_DAYS) continue;
    lines.push_back("- " + project.name + " (last active " + std::to_string(*days) +
                    " days ago, was in " + phase + " phase): " + project.description);
  }
  // A size of one means that only the heading was added.
  if (lines.size() == 1) lines.push_back("None \u2014 all projects have recent activity.");
  return join(lines, "\n");
}

// The sections share one `inputs`, so ages and cutoffs are measured from the same `today` that the
// prompt states.
std::string build_digest_prompt(const DigestInputs& inputs) {
  return digest_prompt_head(inputs.today, active_projects_section(inputs),
                            recent_activity_section(inputs), stale_projects_section(inputs));
}

}  // namespace nusk::digest
