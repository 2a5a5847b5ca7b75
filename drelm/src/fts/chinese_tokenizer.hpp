#pragma once
// The Chinese word-segmentation tokenizer (configuration name "Cangjie"): the segments of the
// whole text, cut when the stream opens, yielded in the segmenter's order. The k-th token has
// position k and offsets that are running sums of the segments' byte lengths, so overlapping
// segments (full and search cuts) give offsets that need not point at the segment and can run
// past the end of the text.
#include <memory>
#include <optional>
#include <string_view>

#include "fts/token.hpp"

namespace drelm {

// How the text is cut; the configuration texts are "all", "default", "search" and "unicode".
enum class ChineseCutKind : std::uint8_t { All = 0, Default = 1, Search = 2, Unicode = 3 };

std::optional<ChineseCutKind> chinese_cut_kind_from_text(std::string_view text);

// A tokenizer over a new segmenter (which shares the process's one dictionary). `use_hmm` is
// passed to the ordinary and search cuts.
std::unique_ptr<Tokenizer> make_chinese_tokenizer(ChineseCutKind kind, bool use_hmm);

}  // namespace drelm
