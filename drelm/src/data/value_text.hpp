#pragma once
// Pieces of the display form shared with the error messages.
#include <string>
#include <string_view>

namespace drelm {

// A text in double quotes as the display form writes a Str: '"' and '\\' escaped, \t \r \n \0,
// and \u{hex} for other control, non-printable and combining characters.
void quoted_str_text(std::string_view s, std::string& out);

}  // namespace drelm
