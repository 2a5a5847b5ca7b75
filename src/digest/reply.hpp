// Reading a model's reply to the summary request, and sorting a failed request's error text
// into the kind that chooses its retry delay. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nusk::digest {

// A model's judgment of one conversation. `summary` is never empty.
struct SummaryJudgment {
  std::string summary;
  std::string project_hint;
  std::string phase;
  std::vector<std::string> key_topics;
  std::vector<std::string> key_decisions;
  bool is_unresolved = true;
  std::string attention_reason;
};

// The judgment in a reply: white space trimmed, one opening code fence ("```json" or "```")
// removed and the reply cut at the next "```", then the text from the first "{" to the last "}"
// read as JSON. When that reads no judgment (a fence inside one of the object's texts), the
// text with only its closing fences removed is read instead.
// Texts are trimmed; a missing or non-text "phase" is "exploration"; list elements that are not
// texts, or are empty once trimmed, are dropped; a non-boolean "is_unresolved" is true;
// "attention_reason" keeps its first three white-space-separated words, joined by one blank. None
// when no object reads or its summary is empty.
std::optional<SummaryJudgment> parse_summary_json(std::string_view reply);

// "missing_key", "rate_limit", "context_length", "auth", "transient" or "other", by the first
// of a fixed list of substrings (ASCII case ignored) the text contains: "api key missing",
// "api key not configured", " 429", "rate limit", ... " 5".
std::string classify_llm_error(std::string_view error);

}  // namespace nusk::digest
