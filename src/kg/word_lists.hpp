// The fixed word lists of keyword extraction, matched exactly against lower-cased terms: the
// English stop words (dropped by the tokenizer), the LaTeX and mathematics words and the
// conversational and programming filler words (both dropped by is_stopword).
#pragma once

#include <span>
#include <string_view>

namespace nusk {

std::span<const std::string_view> english_stop_word_list();
std::span<const std::string_view> latex_word_list();
std::span<const std::string_view> filler_word_list();

}  // namespace nusk
