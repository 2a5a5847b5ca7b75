/*
 * Drives RE2 over a text and hands out successive matches as byte ranges. Replacing, finding all
 * and finding the first share one loop, which decides where the next search starts and which empty
 * matches count. Replacement templates are expanded anew for each match from the groups it
 * captured. Results of the find functions are views into the caller's text, so that text must
 * outlive them.
 */
#include "expr/regex_ops.hpp"

#include <re2/re2.h>

#include <algorithm>

#include "expr/builtin_util.hpp"

namespace drelm::regex_ops {

namespace {

// Group 0, the whole match, takes one place, which leaves 63 for capturing groups.
constexpr int kMaxGroups = 64;

// Length of the character at `i`, judged by its lead byte and cut off at the end of the text, so a
// truncated character can't push the position past it. Needs i < s.size().
size_t utf8_len_at(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  return i + n > s.size() ? s.size() - i : n;
}

// Runs `fn(match, groups)` for each successive match; stops after the first unless `all`.
template <class Fn>
void for_each_match(const re2::RE2& re, std::string_view text, bool all, Fn&& fn) {
  const int ngroups = std::min(re.NumberOfCapturingGroups(), kMaxGroups - 1) + 1;
  re2::StringPiece groups[kMaxGroups];
  const re2::StringPiece input(text.data(), text.size());
  size_t pos = 0;
  size_t last_end = std::string_view::npos;
  while (pos <= text.size()) {
    // The whole text is passed along with a start offset, rather than a suffix, so ^ and \b still
    // see what precedes `pos`.
    if (!re.Match(input, pos, text.size(), re2::RE2::UNANCHORED, groups, ngroups)) break;
    const size_t start = static_cast<size_t>(groups[0].data() - text.data());
    const size_t end = start + groups[0].size();
    // With a* on "baac": empty at 0 is reported, then "aa" at 1 to 3; the empty match at 3 touches
    // it and is skipped, and the one at 4 is reported.
    if (start == end && start == last_end) {
      // An empty match glued to the previous match is not reported; try one character on.
      if (start >= text.size()) break;
      pos = start + utf8_len_at(text, start);
      continue;
    }
    fn(start, end, groups, ngroups);
    if (!all) break;
    last_end = end;
    if (end == start) {
      if (end >= text.size()) break;
      // After an empty match the search must move by a whole character, or it would find the same
      // place again or split a UTF-8 sequence.
      pos = end + utf8_len_at(text, end);
    } else {
      pos = end;
    }
  }
}

bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Appends the group called `name`, read as a number if it is all digits. Unknown groups and groups
// that took no part in the match add nothing.
void append_group(const re2::RE2& re, std::string_view name, const re2::StringPiece* groups,
                  int ngroups, std::string& out) {
  int index = -1;
  if (!name.empty() &&
      std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    index = 0;
    for (char c : name) {
      index = index * 10 + (c - '0');
      // Stopping here also keeps a long run of digits from overflowing `index`.
      if (index >= kMaxGroups) return;
    }
  } else {
    const auto& named = re.NamedCapturingGroups();
    const auto it = named.find(std::string(name));
    if (it == named.end()) return;
    index = it->second;
  }
  if (index < ngroups && groups[index].data() != nullptr)
    out.append(groups[index].data(), groups[index].size());
}

void expand(const re2::RE2& re, std::string_view rep, const re2::StringPiece* groups, int ngroups,
            std::string& out) {
  size_t i = 0;
  while (i < rep.size()) {
    const size_t dollar = rep.find('$', i);
    if (dollar == std::string_view::npos) {
      out.append(rep.substr(i));
      return;
    }
    out.append(rep.substr(i, dollar - i));
    i = dollar + 1;
    if (i < rep.size() && rep[i] == '$') {
      out.push_back('$');
      ++i;
    } else if (i < rep.size() && rep[i] == '{') {
      const size_t close = rep.find('}', i + 1);
      if (close == std::string_view::npos) {
        out.push_back('$');  // no closing brace: the dollar sign stands for itself
        // `i` still points at the brace, so the next round copies it as plain text.
        continue;
      }
      append_group(re, rep.substr(i + 1, close - i - 1), groups, ngroups, out);
      i = close + 1;
    } else {
      // The longest run of word characters is the name: "$1a" asks for a group named "1a", and
      // "${1}a" is needed for group 1 followed by an a.
      size_t j = i;
      while (j < rep.size() && is_word(rep[j])) ++j;
      if (j == i) {
        out.push_back('$');
        continue;
      }
      append_group(re, rep.substr(i, j - i), groups, ngroups, out);
      i = j;
    }
  }
}

}  // namespace

bool matches(const re2::RE2& re, std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

std::string replace(const re2::RE2& re, std::string_view text, std::string_view replacement,
                    bool all) {
  std::string out;
  size_t copied = 0;
  for_each_match(re, text, all,
                 [&](size_t start, size_t end, const re2::StringPiece* groups, int ngroups) {
                   // Copies the gap since the last match before the expansion: "a1b2" with [0-9]
                   // and "<$0>" gives "a<1>b<2>".
                   out.append(text.substr(copied, start - copied));
                   expand(re, replacement, groups, ngroups, out);
                   watch_cancel(out.size());  // an empty match at every character multiplies
                   copied = end;
                 });
  // The tail after the last match, or the whole text if nothing matched.
  out.append(text.substr(copied));
  return out;
}

std::vector<std::string_view> find_all(const re2::RE2& re, std::string_view text) {
  std::vector<std::string_view> out;
  for_each_match(re, text, true, [&](size_t start, size_t end, const re2::StringPiece*, int) {
    out.push_back(text.substr(start, end - start));
  });
  return out;
}

// An empty match gives an engaged optional holding an empty view, distinct from no match.
std::optional<std::string_view> find_first(const re2::RE2& re, std::string_view text) {
  std::optional<std::string_view> out;
  for_each_match(re, text, false, [&](size_t start, size_t end, const re2::StringPiece*, int) {
    out = text.substr(start, end - start);
  });
  return out;
}

}  // namespace drelm::regex_ops
