/*
 * Turns hex text into bytes and back, so that tests can compare encoded bytes with readable
 * literals.
 */
#pragma once
// Hex helpers for the byte-exact tests of this folder.
#include <cctype>
#include <string>
#include <string_view>

namespace drelm::test {

// "05 BF f0" -> bytes; spaces ignored.
inline std::string unhex(std::string_view hex) {
  std::string out;
  // -1 means that no high digit is waiting for its partner.
  int hi = -1;
  for (char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    // Letters go through lower case, so 'F' gives 5 + 10 = 15; the input must hold only hex digits
    // and spaces.
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out.push_back(' ');
    // Unsigned, so that shifting a byte such as 0xF0 gives 15 and not a negative index.
    auto b = static_cast<unsigned char>(bytes[i]);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace drelm::test
