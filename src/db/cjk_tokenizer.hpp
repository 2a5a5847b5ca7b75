// The full-text tokenizer of the message index, "cjk_pairs": Chinese, Japanese and Korean
// text, whose words stand without spaces between them, becomes overlapping pairs of characters
// ("增量备份" gives "增量", "量备", "备份"; a lone character stands for itself), and in a
// document each character is also a token at the place of its pair, so a query of a single
// character finds it inside a word; every other stretch of text goes, with ß and ẞ read as
// "ss", to the tokenizer named after it in the table's options (for the index, "porter
// unicode61": stems, case and accents folded). A query is split the same way, and a query word
// that spans several pairs is matched as a phrase of them, so a word is found wherever it
// stands inside a sentence. Each token keeps the byte offsets of the characters it covers, so
// snippets and highlights mark the original text (a single character marks its pair).
#pragma once

#include <expected>
#include <string>

struct sqlite3;

namespace nusk::sql {

inline constexpr const char* CJK_TOKENIZER = "cjk_pairs";

// True for the characters that are paired: Han ideographs (with their iteration and number
// marks), kana (the prolonged sound mark and half-width forms included) and Hangul syllables.
bool is_paired_char(char32_t c);

// Registers the tokenizer with the connection's full-text engine. It must be registered on
// every connection before a table that names it is read or written.
std::expected<void, std::string> register_cjk_tokenizer(sqlite3* db);

}  // namespace nusk::sql
