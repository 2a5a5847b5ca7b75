#pragma once
// The tokenizers without a dictionary: Raw, Simple, Whitespace and NGram.
//
// - Raw: one token, the whole text (an empty text gives one empty token), position 0.
// - Simple: maximal runs of word characters (Unicode Alphabetic, or general category Nd, Nl or
//   No); positions 0, 1, 2, ...
// - Whitespace: maximal runs of characters other than tab, line feed, form feed, carriage return
//   and space; positions 0, 1, 2, ...
// - NGram: for each start character in turn, the character n-grams of lengths min_gram up to
//   max_gram, all at position 0; with prefix_only only those at the start of the text. A stream
//   holds only max_gram + 1 offsets, whatever the length of the text.
#include <cstdint>
#include <memory>

#include "fts/token.hpp"

namespace drelm {

std::unique_ptr<Tokenizer> make_raw_tokenizer();
std::unique_ptr<Tokenizer> make_simple_tokenizer();
std::unique_ptr<Tokenizer> make_whitespace_tokenizer();
// Preconditions (asserted; the configuration reader checks them first): 1 <= min_gram <= max_gram.
std::unique_ptr<Tokenizer> make_ngram_tokenizer(std::size_t min_gram, std::size_t max_gram,
                                                bool prefix_only);

// Whether `c` is a word character of the Simple tokenizer.
bool is_simple_word_char(char32_t c);

}  // namespace drelm
