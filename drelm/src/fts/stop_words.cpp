// Look-up of the built-in stop-word lists (stop_words.hpp).
#include "fts/stop_words.hpp"

#include "drelm/error.hpp"

namespace drelm {

std::shared_ptr<const StopWordSet> stop_words_for_language(std::string_view code) {
  // A code of another length skips the scan and falls through to the error.
  if (code.size() == 2) {
    for (std::size_t i = 0; i < kStopWordListCount; ++i) {
      const StopWordList& list = kStopWordLists[i];
      if (list.code != code) continue;
      auto set = std::make_shared<StopWordSet>();
      set->reserve(list.words.size());
      // The set owns copies of the words, so look-ups need a std::string, and the reserve above
      // spares rehashing while it fills.
      for (std::string_view w : list.words) set->emplace(w);
      return set;
    }
  }
  throw adhoc_error("Unsupported language: " + std::string(code));
}

}  // namespace drelm
