// Strict base64: no white space, canonical padding, zero trailing bits.
#include "data/base64.hpp"

namespace drelm {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives 0 to 63 for an alphabet symbol, as in 'a' to 26 and '9' to 61, and -1 for the rest, '='
// included. The decoder must rule out -1 before it casts the value to unsigned.
int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Base64Error invalid_byte(std::size_t offset, unsigned char c) {
  return {"Invalid byte " + std::to_string(c) + ", offset " + std::to_string(offset) + "."};
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // The step through unsigned char keeps a byte of 0x80 or more from being sign-extended over its
  // neighbours in n.
  auto at = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  // Written as i + 3 so that input shorter than three bytes does not make an unsigned subtraction
  // wrap.
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // Eight data bits fill two symbols and leave four zero bits at the end, which the decoder
    // insists on: "M" gives "TQ==".
    std::uint32_t n = at(i) << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

// Checks the whole text before it decodes. The order of the checks decides which error is reported
// when several apply.
std::variant<std::string, Base64Error> base64_decode(std::string_view text) {
  // Symbols up to the first '='; after it only '=' may follow.
  std::size_t n = 0;
  while (n < text.size() && text[n] != '=') {
    auto c = static_cast<unsigned char>(text[n]);
    if (symbol_value(c) < 0) return invalid_byte(n, c);
    ++n;
  }
  for (std::size_t k = n; k < text.size(); ++k) {
    auto c = static_cast<unsigned char>(text[k]);
    if (c != '=') {
      if (symbol_value(c) < 0) return invalid_byte(k, c);
      // A valid symbol after padding makes the first '=' the fault: "QQ=A" reports byte 61 at
      // offset 2.
      return invalid_byte(n, '=');
    }
  }
  std::size_t pads = text.size() - n;
  std::size_t rem = n % 4;
  if (rem == 1) return Base64Error{"Encoded text cannot have a 6-bit remainder."};
  std::size_t expected_pads = rem == 0 ? 0 : 4 - rem;
  if (pads != expected_pads) return Base64Error{"Invalid padding"};
  if (rem != 0) {
    auto last = static_cast<unsigned char>(text[n - 1]);
    // Two leftover symbols hold 12 bits for one byte, so four must be zero; three hold 18 bits for
    // two bytes, so two must be. In "QR==", R is 17 and 17 & 15 is 1, hence an error at offset 1.
    int mask = rem == 2 ? 0x0F : 0x03;
    if ((symbol_value(last) & mask) != 0) {
      return Base64Error{"Invalid last symbol " + std::to_string(last) + ", offset " +
                         std::to_string(n - 1) + "."};
    }
  }
  std::string out;
  out.reserve(n / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t k = 0; k < n; ++k) {
    // acc is not cleared between bytes. Old bits shift out at the top of the unsigned value, and
    // the mask below picks out the current byte.
    acc =
        (acc << 6) | static_cast<std::uint32_t>(symbol_value(static_cast<unsigned char>(text[k])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace drelm
