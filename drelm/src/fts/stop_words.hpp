#pragma once
// The built-in stop-word lists of 58 languages, keyed by their two-letter ISO 639-1 codes, each
// in ascending code-point order (the data is generated: stop_words_data.cpp).
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

namespace drelm {

struct StopWordList {
  std::string_view code;
  std::span<const std::string_view> words;
};
extern const StopWordList kStopWordLists[];
extern const std::size_t kStopWordListCount;

using StopWordSet = std::unordered_set<std::string>;

// A new set of the words of the list of `code` (compared exactly, case included). Any other code
// fails with the ad-hoc error "Unsupported language: <code>".
std::shared_ptr<const StopWordSet> stop_words_for_language(std::string_view code);

}  // namespace drelm
