/*
 * Reduces each conversation to a few scored terms in two phases. Adding a document splits its
 * title and the user's lines into words, inline code spans and capitalised phrases, merges them
 * into one count per term, and gives each distinct term a vault-wide number. Finishing weighs
 * those counts by how many conversations hold the term, so it can run only after the last document
 * is in. Words and code spans must pass the length rule and the word lists; phrases skip both.
 */
#include "kg/keywords.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "common/utf8.hpp"
#include "kg/vault_documents.hpp"
#include "kg/word_lists.hpp"
#include "records/text.hpp"

namespace nusk {

namespace {

using WordSet = std::unordered_set<std::string_view>;

WordSet word_set(std::span<const std::string_view> words) {
  return WordSet(words.begin(), words.end());
}

const WordSet& english_stop_words() {
  static const WordSet set = word_set(english_stop_word_list());
  return set;
}

constexpr const char* USER_MARKERS[] = {"### You", "### User", "## You",
                                        "## User", "**You:**", "**User:**"};
constexpr const char* ASSISTANT_MARKERS[] = {
    "### Assistant", "### ChatGPT",  "### Claude", "### Gemini",     "### Grok",
    "### Kimi",      "## Assistant", "## ChatGPT", "**Assistant:**", "**ChatGPT:**"};

// One character of UTF-8 text: its code point (U+FFFD for a malformed byte) and byte range.
struct Char {
  char32_t c;
  std::size_t begin;
  std::size_t end;
};

std::vector<Char> chars_of(std::string_view text) {
  std::vector<Char> out;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t begin = i;
    UChar32 c = 0;
    // Moves i past the character and sets c negative for malformed bytes, so the loop advances on
    // bad input too and the byte ranges leave no gaps.
    U8_NEXT(bytes, i, length, c);
    out.push_back({c < 0 ? U'\uFFFD' : static_cast<char32_t>(c), static_cast<std::size_t>(begin),
                   static_cast<std::size_t>(i)});
  }
  return out;
}

// Dots, underscores and hyphens are not separators: "node.js" and "snake_case" stay whole so that
// is_stopword can drop them, and "gpt-4" stays one term. The apostrophe is one, so "Don't" falls
// into "Don" and "t", both too short to keep.
bool is_separator(char32_t c) {
  switch (c) {
    case '!':
    case '"':
    case '\'':
    case '(':
    case ')':
    case ',':
    case '/':
    case ':':
    case ';':
    case '?':
    case '[':
    case ']':
    case '\\':
    case '{':
    case '}':
    case '|':
      return true;
    default:
      return is_white_space(c);
  }
}

// `text` without the characters that `drop` selects at either end.
template <typename Drop>
std::string_view trim_chars(std::string_view text, Drop drop) {
  const auto chars = chars_of(text);
  std::size_t first = 0;
  std::size_t last = chars.size();
  while (first < last && drop(chars[first].c)) ++first;
  while (last > first && drop(chars[last - 1].c)) --last;
  // Either the text is empty or every character was dropped; chars[first] below could then lie
  // past the end.
  if (first == last) return {};
  return text.substr(chars[first].begin, chars[last - 1].end - chars[first].begin);
}

std::string_view trim_blank(std::string_view text) {
  return trim_chars(text, [](char32_t c) { return is_white_space(c); });
}

std::string_view trim_non_alnum(std::string_view text) {
  return trim_chars(text, [](char32_t c) { return !is_alphanumeric(c); });
}

// True when the term passes the length rule and both word lists.
bool keep_term(std::string_view term) {
  // Lengths are bytes, not characters. is_stopword also drops terms under 4 bytes, so 4 is the
  // real minimum: "cafe" passes, "npm" doesn't, and two Chinese characters of 3 bytes each are
  // long enough.
  return term.size() >= 3 && !english_stop_words().contains(term) && !is_stopword(term);
}

// Lines cut at "\n" with a "\r" before it removed; a last line without "\n" counts.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

enum class Role { None, User, Assistant };

// The role a line's heading sets, or none when the line is no heading. The test is on the line
// as written, so an escaped line (a blank before its marker) stays text.
std::optional<Role> heading_role(std::string_view line) {
  for (const char* marker : USER_MARKERS) {
    if (line.starts_with(marker)) return Role::User;
  }
  for (const char* marker : ASSISTANT_MARKERS) {
    if (line.starts_with(marker)) return Role::Assistant;
  }
  return std::nullopt;
}

struct TermCounts {
  std::unordered_map<std::string, std::uint32_t> frequency;
  std::unordered_map<std::string, const char*> source;

  void record(std::string term, const char* from) {
    // The key is copied here before the next line moves `term` away, so the two steps can't be
    // swapped. try_emplace leaves an existing entry alone, so a term keeps its first source.
    ++frequency[term];
    source.try_emplace(std::move(term), from);
  }
};

// The user's lines (trimmed, each followed by "\n") of a body.
std::string user_text(std::string_view body) {
  std::string out;
  Role role = Role::None;
  for (const auto line : lines_of(body)) {
    if (auto heading = heading_role(line)) {
      role = *heading;
      continue;
    }
    if (role != Role::User) continue;
    // Trimming removes the leading blank that kept an escaped line from being a heading, so this
    // output must not go through heading_role again.
    out += trim_blank(line);
    out += '\n';
  }
  return out;
}

// Each user turn's text, trimmed, when not empty.
std::vector<std::string> user_prompts(std::string_view body) {
  std::vector<std::string> prompts;
  std::optional<std::string> turn;
  auto finish = [&] {
    if (!turn) return;
    // `trimmed` points into *turn, so it has to be copied into `prompts` before the reset.
    const auto trimmed = trim_blank(*turn);
    if (!trimmed.empty()) prompts.emplace_back(trimmed);
    turn.reset();
  };
  for (const auto line : lines_of(body)) {
    if (auto heading = heading_role(line)) {
      finish();
      if (*heading == Role::User) turn.emplace();
      continue;
    }
    if (!turn) continue;
    *turn += trim_blank(line);
    *turn += '\n';
  }
  finish();
  return prompts;
}

// The words of a span are counted by tokenize_keywords too, which trims the backticks off: a lone
// `useState` adds 2 to "usestate", one as a word and one as a span. A span with a blank, such as
// `npm install`, becomes one term that the tokenizer can't produce.
void record_inline_code(std::string_view text, TermCounts& counts) {
  bool fenced = false;
  for (const auto raw : lines_of(text)) {
    const auto line = trim_blank(raw);
    if (line.starts_with("```")) {
      fenced = !fenced;
      continue;
    }
    if (fenced) continue;
    std::size_t at = 0;
    while ((at = line.find('`', at)) != std::string_view::npos) {
      const std::size_t start = at + 1;
      std::size_t end = line.find('`', start);
      const bool closed = end != std::string_view::npos;
      // An unclosed span runs to the end of its line, never into the next one.
      if (!closed) end = line.size();
      auto term = to_lowercase_owned(line.substr(start, end - start));
      if (keep_term(term)) counts.record(std::move(term), "user_message");
      if (!closed) break;
      at = end + 1;
    }
  }
}

bool is_capitalised(std::string_view word) {
  if (word.size() < 2) return false;
  const auto chars = chars_of(word);
  return !chars.empty() && u_isupper(static_cast<UChar32>(chars.front().c));
}

void record_phrases(std::string_view text, TermCounts& counts) {
  for (const auto line : lines_of(text)) {
    std::vector<std::string_view> run;
    auto emit = [&] {
      if (run.size() >= 2) {
        std::string phrase;
        for (const auto word : run) {
          if (!phrase.empty()) phrase += ' ';
          phrase += lowercase_text(word);
        }
        counts.record(std::move(phrase), "user_message");
      }
      run.clear();
    };
    const auto chars = chars_of(line);
    std::size_t i = 0;
    while (i < chars.size()) {
      while (i < chars.size() && is_white_space(chars[i].c)) ++i;
      if (i == chars.size()) break;
      const std::size_t begin = chars[i].begin;
      while (i < chars.size() && !is_white_space(chars[i].c)) ++i;
      const std::size_t end = i == chars.size() ? line.size() : chars[i].begin;
      // Punctuation is trimmed before the test, so "Alpha, Beta" still forms a phrase, while a
      // lone dash becomes empty and breaks the run.
      const auto word = trim_non_alnum(line.substr(begin, end - begin));
      if (is_capitalised(word)) {
        if (run.size() < 4) {
          run.push_back(word);
        } else {
          emit();  // the fifth capitalised word is dropped and starts nothing
        }
      } else {
        emit();
      }
    }
    emit();
  }
}

}  // namespace

std::string to_lowercase_owned(std::string_view piece) {
  return std::string(trim_non_alnum(lowercase_text(piece)));
}

bool is_stopword(std::string_view term) {
  static const WordSet latex = word_set(latex_word_list());
  static const WordSet filler = word_set(filler_word_list());
  if (term.find('.') != std::string_view::npos || term.find('_') != std::string_view::npos) {
    return true;
  }
  if (latex.contains(term)) return true;
  // This takes real words as well: "facade" and "decade" go, while "cafe" is under six bytes and
  // stays.
  if (term.size() >= 6 && std::ranges::all_of(term, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      })) {
    return true;
  }
  if (term.size() < 4) return true;
  if (filler.contains(term)) return true;
  return std::ranges::all_of(term, [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> tokenize_keywords(std::string_view text) {
  std::vector<std::string> terms;
  const auto chars = chars_of(text);
  std::size_t begin = 0;
  auto piece = [&](std::size_t end) {
    if (end > begin) {
      auto term = to_lowercase_owned(text.substr(begin, end - begin));
      if (keep_term(term)) terms.push_back(std::move(term));
    }
  };
  for (const auto& ch : chars) {
    if (!is_separator(ch.c)) continue;
    piece(ch.begin);
    begin = ch.end;
  }
  piece(text.size());
  return terms;
}

std::string keyword_matching_form(std::string_view term) {
  const std::string normal = normalize_keyword_text(term);
  std::string out;
  std::size_t i = 0;
  while (i < normal.size()) {
    while (i < normal.size() && normal[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < normal.size() && normal[i] != ' ') ++i;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(normal, start, i - start);
    }
  }
  return out;
}

std::vector<KeywordDocument> keyword_documents(const std::vector<VaultDocument>& documents) {
  std::vector<KeywordDocument> out;
  out.reserve(documents.size());
  for (const auto& d : documents) out.push_back({d.conversation_id, d.title, d.platform, d.body});
  return out;
}

std::vector<ConversationKeywords> extract_keywords(const std::vector<KeywordDocument>& documents) {
  KeywordExtractor extractor;
  for (const auto& document : documents) extractor.add(document);
  return std::move(extractor).finish();
}

void KeywordExtractor::add(const KeywordDocument& document) {
  TermCounts terms;
  // The title goes first because TermCounts keeps a term's first source: a word in both title and
  // text is credited to the title.
  for (auto& term : tokenize_keywords(document.title)) terms.record(std::move(term), "title");
  const std::string user = user_text(document.body);
  for (auto& term : tokenize_keywords(user)) terms.record(std::move(term), "user_message");
  record_inline_code(user, terms);
  record_phrases(user, terms);
  Counted counted{document.conv_id, document.title, document.platform, {}, {}};
  counted.counts.reserve(terms.frequency.size());
  for (const auto& [term, tf] : terms.frequency) {
    // A new term takes the current size of terms_ as its number, so the number indexes both terms_
    // and document_counts_. The two vectors must grow together.
    auto [at, added] = numbers_.try_emplace(term, static_cast<std::uint32_t>(terms_.size()));
    if (added) {
      // Rehashing an unordered_map doesn't move its elements, so this pointer to the key stays
      // valid while the entry exists.
      terms_.push_back(&at->first);
      document_counts_.push_back(0);
    }
    // Runs once per term and document, however often the document repeats the term, since
    // terms.frequency holds each term once.
    ++document_counts_[at->second];
    counted.counts.push_back({at->second, tf, std::string_view(terms.source.at(term)) == "title"});
  }
  counted.prompts = user_prompts(document.body);
  // The size check matters: resizing an empty list to 1 would add an empty prompt.
  if (prompts_ == Prompts::first && counted.prompts.size() > 1) counted.prompts.resize(1);
  documents_.push_back(std::move(counted));
}

std::vector<ConversationKeywords> KeywordExtractor::finish() && {
  const double n = static_cast<double>(documents_.size());
  // Half of the documents but at least 2, with the fraction cut off: 3 documents give 2, 10 give
  // 5, 25 give 12.
  const auto max_df = static_cast<std::uint32_t>(std::max(n * 0.5, 2.0));
  std::vector<ConversationKeywords> out;
  out.reserve(documents_.size());
  for (auto& doc : documents_) {
    std::vector<KeywordScore> scored;
    for (const auto& [term, tf, in_title] : doc.counts) {
      const std::uint32_t df = document_counts_[term];
      if (df < 2 || df > max_df) continue;
      // With 10 documents and a term in 2 of them, ln 5 is about 1.61, so one occurrence reaches
      // 1.0. With 3 documents ln 1.5 is about 0.41, so it takes three.
      const double score = std::log(n / df) * tf;
      if (score < 1.0) continue;
      scored.push_back({*terms_[term], in_title ? "title" : "user_message", tf, score});
    }
    // The counts come in hash-map order, so the tie-break on the term is what makes the result
    // repeatable. The cut to eight must follow the sort.
    std::ranges::sort(scored, [](const KeywordScore& a, const KeywordScore& b) {
      if (a.tfidf != b.tfidf) return a.tfidf > b.tfidf;
      return a.term < b.term;
    });
    if (scored.size() > 8) scored.resize(8);
    // Moves the names and prompts out of the extractor, so finish() gives them just once.
    out.push_back({std::move(doc.conv_id), std::move(doc.title), std::move(doc.platform),
                   std::move(scored), std::move(doc.prompts)});
    doc.counts = {};
  }
  return out;
}

}  // namespace nusk
