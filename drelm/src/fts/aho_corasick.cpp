// The leftmost-longest multi-pattern matcher (contract in aho_corasick.hpp).
//
// The scan runs the automaton until the first offset where some pattern ends. Every match that
// starts before the earliest start of the patterns ending there is still open at that offset, so
// it begins no earlier than the offset minus the depth of the current state. The candidate starts
// from there on are tried in order with a walk down the trie, and the first that starts a pattern
// gives the leftmost match with its longest pattern.
#include "fts/aho_corasick.hpp"

#include <algorithm>
#include <deque>

namespace drelm {

AhoCorasick::AhoCorasick(std::span<const std::string> patterns) {
  states_.emplace_back();
  for (const auto& p : patterns) {
    if (p.empty()) continue;
    std::uint32_t s = 0;
    for (char ch : p) {
      const auto b = static_cast<std::uint8_t>(ch);
      if (auto c = child(s, b)) {
        s = *c;
        continue;
      }
      const auto id = static_cast<std::uint32_t>(states_.size());
      State fresh;
      fresh.depth = states_[s].depth + 1;
      states_.push_back(std::move(fresh));
      auto& next = states_[s].next;
      next.insert(std::lower_bound(next.begin(), next.end(), std::make_pair(b, std::uint32_t{0})),
                  {b, id});
      s = id;
    }
    states_[s].is_match = true;
  }
  // Failure links, breadth first.
  std::deque<std::uint32_t> queue;
  for (auto [b, c] : states_[0].next) {
    states_[c].fail = 0;
    states_[c].has_output = states_[c].is_match;
    queue.push_back(c);
  }
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    for (auto [b, c] : states_[s].next) {
      std::uint32_t f = states_[s].fail;
      std::optional<std::uint32_t> to;
      while (true) {
        to = child(f, b);
        if (to || f == 0) break;
        f = states_[f].fail;
      }
      states_[c].fail = to && *to != c ? *to : 0;
      states_[c].has_output = states_[c].is_match || states_[states_[c].fail].has_output;
      queue.push_back(c);
    }
  }
}

std::optional<std::uint32_t> AhoCorasick::child(std::uint32_t s, std::uint8_t b) const {
  const auto& next = states_[s].next;
  auto it = std::lower_bound(next.begin(), next.end(), std::make_pair(b, std::uint32_t{0}));
  if (it != next.end() && it->first == b) return it->second;
  return std::nullopt;
}

std::optional<std::size_t> AhoCorasick::longest_at(std::string_view text, std::size_t at) const {
  std::optional<std::size_t> best;
  std::uint32_t s = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    auto c = child(s, static_cast<std::uint8_t>(text[i]));
    if (!c) break;
    s = *c;
    if (states_[s].is_match) best = i + 1 - at;
  }
  return best;
}

std::optional<AhoCorasick::Match> AhoCorasick::find(std::string_view text, std::size_t from) const {
  std::uint32_t s = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    while (true) {
      if (auto c = child(s, b)) {
        s = *c;
        break;
      }
      if (s == 0) break;
      s = states_[s].fail;
    }
    if (!states_[s].has_output) continue;
    const std::size_t end = i + 1;
    for (std::size_t start = end - states_[s].depth; start < end; ++start) {
      if (auto len = longest_at(text, start)) return Match{start, start + *len};
    }
  }
  return std::nullopt;
}

}  // namespace drelm
