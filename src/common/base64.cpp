/*
 * Encodes and decodes base64 through libsodium. Both functions run ensure_sodium() first, size a
 * string for the result, let the library fill it and cut it to the real length.
 */
#include "common/base64.hpp"

#include <sodium.h>

#include "common/sodium_init.hpp"

namespace nusk {
namespace {

int variant(Base64Alphabet alphabet) {
  switch (alphabet) {
    case Base64Alphabet::standard:
      return sodium_base64_VARIANT_ORIGINAL;
    case Base64Alphabet::standard_unpadded:
      return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    case Base64Alphabet::url_safe:
      return sodium_base64_VARIANT_URLSAFE;
    case Base64Alphabet::url_safe_unpadded:
      return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  }
  return sodium_base64_VARIANT_ORIGINAL;
}

}  // namespace

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet) {
  ensure_sodium();
  int v = variant(alphabet);
  std::string out(sodium_base64_encoded_len(bytes.size(), v), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), v);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text,
                                                      Base64Alphabet alphabet) {
  ensure_sodium();
  // Four characters give three bytes; the extra three cover an incomplete last group: "Zg" gives 2
  // / 4 * 3 + 3 = 3.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, the library may succeed after stopping at a foreign character, so the
  // stop must also be the end of the text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end, variant(alphabet)) != 0 ||
      end != text.data() + text.size()) {
    return std::unexpected(std::string("Invalid base64"));
  }
  out.resize(length);
  return out;
}

}  // namespace nusk
