#pragma once
// The ASCII folding table: for 1,242 non-ASCII code points (U+00AB to U+FF5E) an ASCII
// replacement of one to four characters (accented letters to their base letters, ligatures to
// letter groups, typographic punctuation, enclosed and full-width forms to plain ones). The data
// is generated (ascii_fold_data.cpp); no other character has an entry.
#include <cstddef>
#include <optional>
#include <string_view>

namespace drelm {

struct AsciiFoldEntry {
  char32_t code;
  const char* replacement;
};
extern const AsciiFoldEntry kAsciiFoldTable[];  // ascending by code
extern const std::size_t kAsciiFoldTableSize;

// The replacement of `c`, or none.
std::optional<std::string_view> ascii_fold_char(char32_t c);

}  // namespace drelm
