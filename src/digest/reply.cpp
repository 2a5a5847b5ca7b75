#include "digest/reply.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

#include "common/utf8.hpp"
#include "json/parse.hpp"
#include "records/text.hpp"

namespace nusk::digest {
namespace {

using Json = nlohmann::json;

std::string trimmed(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

// The prompt asks for at most three words; a longer reason is cut to them.
constexpr std::size_t ATTENTION_REASON_WORDS = 3;

// The first `limit` white-space-separated words of the text, joined by single blanks.
std::string first_words(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t words = 0;
  bool in_word = false;
  for_each_char(text, [&](char32_t c) {
    if (is_white_space(c)) {
      in_word = false;
      return;
    }
    if (!in_word) {
      if (words == limit) return;
      if (words > 0) out += ' ';
      ++words;
      in_word = true;
    }
    append_utf8(out, c);
  });
  return out;
}

std::vector<std::string> text_elements(const Json& object, const char* key) {
  std::vector<std::string> out;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return out;
  for (const auto& element : *it) {
    if (!element.is_string()) continue;
    auto text = trimmed(element.get_ref<const std::string&>());
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

std::optional<std::string> text_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The judgment in `text` (fences already removed): the span from the first "{" to the last "}"
// read as one JSON object.
std::optional<SummaryJudgment> read_judgment(std::string_view text) {
  text = trim_unicode_whitespace(text);
  const auto open = text.find('{');
  const auto close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  auto value = json::parse(text.substr(open, close - open + 1));
  if (!value || !value->is_object()) return std::nullopt;
  const Json& object = *value;

  SummaryJudgment judgment;
  judgment.summary = trimmed(text_member(object, "summary").value_or(""));
  if (judgment.summary.empty()) return std::nullopt;
  judgment.project_hint = trimmed(text_member(object, "project_hint").value_or(""));
  const auto phase = text_member(object, "phase");
  judgment.phase = phase ? trimmed(*phase) : std::string("exploration");
  judgment.key_topics = text_elements(object, "key_topics");
  judgment.key_decisions = text_elements(object, "key_decisions");
  auto flag = object.find("is_unresolved");
  judgment.is_unresolved = flag == object.end() || !flag->is_boolean() || flag->get<bool>();
  judgment.attention_reason =
      first_words(text_member(object, "attention_reason").value_or(""), ATTENTION_REASON_WORDS);
  return judgment;
}

}  // namespace

std::optional<SummaryJudgment> parse_summary_json(std::string_view reply) {
  std::string_view text = trim_unicode_whitespace(reply);
  if (text.size() >= 7 && text.starts_with("```json")) {
    text.remove_prefix(7);
  } else if (text.starts_with("```")) {
    text.remove_prefix(3);
  }
  // The reply ends at the closing fence: prose after it may hold braces of its own.
  const auto fence = text.find("```");
  if (auto judgment = read_judgment(text.substr(0, fence))) return judgment;
  if (fence == std::string_view::npos) return std::nullopt;
  // A fence inside one of the object's texts cut it short: read it with the closing fences
  // alone removed.
  while (text.ends_with("```")) text.remove_suffix(3);
  return read_judgment(text);
}

std::string classify_llm_error(std::string_view error) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kinds = {{
      // A key never set waits for the settings, not for a time (idle.hpp).
      {"api key missing", "missing_key"},
      {"api key not configured", "missing_key"},
      {" 429", "rate_limit"},
      {"rate_limit", "rate_limit"},
      {"rate limit", "rate_limit"},
      {"too many requests", "rate_limit"},
      {"context length", "context_length"},
      {"context_length", "context_length"},
      {"too many tokens", "context_length"},
      {"maximum context", "context_length"},
      {" 413", "context_length"},
      {" 401", "auth"},
      {" 403", "auth"},
      {"unauthorized", "auth"},
      {"timed out", "transient"},
      {"timeout", "transient"},
      {" 5", "transient"},
  }};
  std::string lower(error);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [needle, kind] : kinds) {
    if (lower.find(needle) != std::string::npos) return std::string(kind);
  }
  return "other";
}

}  // namespace nusk::digest
