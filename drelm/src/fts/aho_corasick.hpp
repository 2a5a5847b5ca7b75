#pragma once
// A multi-pattern matcher (an Aho-Corasick automaton over bytes) with leftmost-longest,
// non-overlapping, case-sensitive matching: from a starting offset, the match that starts
// earliest, and of those the longest pattern.
//
// The automaton is immutable once built and may be searched from any number of threads.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace drelm {

class AhoCorasick {
 public:
  struct Match {
    std::size_t start;
    std::size_t end;
  };

  // Builds the automaton; empty patterns never match. Duplicates are allowed.
  explicit AhoCorasick(std::span<const std::string> patterns);

  // The leftmost-longest match in text[from..], or none.
  std::optional<Match> find(std::string_view text, std::size_t from) const;

 private:
  struct State {
    std::vector<std::pair<std::uint8_t, std::uint32_t>> next;  // sorted by byte
    std::uint32_t fail = 0;
    std::uint32_t depth = 0;
    bool is_match = false;      // a pattern ends here
    bool has_output = false;    // a pattern ends here or at a state on the failure chain
  };

  std::optional<std::uint32_t> child(std::uint32_t s, std::uint8_t b) const;
  // The length of the longest pattern that starts at `at`, or none.
  std::optional<std::size_t> longest_at(std::string_view text, std::size_t at) const;

  std::vector<State> states_;
};

}  // namespace drelm
