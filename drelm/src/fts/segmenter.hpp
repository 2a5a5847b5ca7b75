#pragma once
// A dictionary-based Chinese word segmenter: the word dictionary and the hidden Markov model of
// Debian's python3-jieba data, embedded at build time (segmenter_data.cpp) and parsed once per
// process into one immutable dictionary that every segmenter shares.
//
// Each cut returns slices of the given text, in order: the ordinary cut takes the most probable
// path through the dictionary's words (with `hmm`, runs of single characters that form no
// dictionary word go through the Markov model to find unknown words); the full cut gives every
// dictionary word found in the text (slices may overlap); the search cut adds, before each long
// word of the ordinary cut, its two- and three-character sub-words found in the dictionary.
// A segmenter is read-only and may be used from any number of threads.
#include <memory>
#include <string_view>
#include <vector>

namespace drelm {

struct SegmenterDictionary;

class ChineseSegmenter {
 public:
  // A segmenter over the shared dictionary (loaded on first use).
  ChineseSegmenter();

  std::vector<std::string_view> cut(std::string_view text, bool hmm) const;
  std::vector<std::string_view> cut_all(std::string_view text) const;
  std::vector<std::string_view> cut_for_search(std::string_view text, bool hmm) const;

  // The number of words of the dictionary (for its load benchmark and tests).
  std::size_t dictionary_size() const;

 private:
  std::shared_ptr<const SegmenterDictionary> dict_;
};

// Parses the embedded data anew (for the load benchmark); the segmenters use one shared copy.
std::shared_ptr<const SegmenterDictionary> load_segmenter_dictionary();

}  // namespace drelm
