#pragma once
// Standard base64 (RFC 4648 section 4 alphabet) with canonical "=" padding.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace drelm {

std::string base64_encode(std::string_view bytes);

// The decoded bytes, or the description of the first fault: "Invalid byte <b>, offset <o>.",
// "Encoded text cannot have a 6-bit remainder.", "Invalid last symbol <b>, offset <o>." or
// "Invalid padding". Trailing bits beyond the data must be zero.
struct Base64Error {
  std::string description;
};
std::variant<std::string, Base64Error> base64_decode(std::string_view text);

}  // namespace drelm
