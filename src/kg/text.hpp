// Text rules of the knowledge graph shared by its titles, its provider names and the vault
// loader.
#pragma once

#include <string>
#include <string_view>

namespace nusk {

// `text` with its first character replaced by that character's full Unicode upper-case
// mapping ("ß" gives "SS"); the rest is unchanged, and an empty text stays empty.
std::string uppercase_first_char(std::string_view text);

// True when the first ten bytes of `stem` read as an ASCII date dddd-dd-dd.
bool starts_with_date(std::string_view stem);

}  // namespace nusk
