// Strict base64 (RFC 4648): the decoder refuses any character outside the alphabet, white
// space, missing or surplus padding and non-zero trailing bits.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace nusk {

enum class Base64Alphabet {
  standard,           // "+/" with "=" padding (section 4)
  standard_unpadded,  // "+/" without padding
  url_safe,           // "-_" with "=" padding (section 5)
  url_safe_unpadded,  // "-_" without padding
};

std::string base64_encode(std::string_view bytes,
                          Base64Alphabet alphabet = Base64Alphabet::standard);

// The decoded bytes, or "Invalid base64" when `text` is not exactly one canonical encoding.
std::expected<std::string, std::string> base64_decode(
    std::string_view text, Base64Alphabet alphabet = Base64Alphabet::standard);

}  // namespace nusk
