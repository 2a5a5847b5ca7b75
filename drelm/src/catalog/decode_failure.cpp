/*
 * Renders a failed read as text, the raw bytes as a hex list and the reader's message as a failure
 * kind with its detail. The kind is found from the message's wording alone, so the prefixes must
 * match the reader's texts exactly; a text that matches none ends up as Syntax.
 */
#include "catalog/decode_failure.hpp"

#include "drelm/error.hpp"

namespace drelm {

std::string bytes_hex_list(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    auto b = static_cast<unsigned char>(bytes[i]);
    // Drops the leading zero: 0x05 gives "5", 0x81 gives "81".
    if (b >= 16) out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  out += "]";
  return out;
}

std::string decode_failure_debug(std::string_view message) {
  // Call only after starts_with has matched, which keeps substr within the message.
  auto rest = [&](std::string_view prefix) { return message.substr(prefix.size()); };
  auto kind = [&](std::string_view name, std::string_view detail) {
    return std::string(name) + "(" + quoted_debug_text(detail) + ")";
  };
  constexpr std::string_view kMarker = "IO error while reading marker: ";
  constexpr std::string_view kData = "IO error while reading data: ";
  constexpr std::string_view kWrongMarker = "wrong msgpack marker ";
  constexpr std::string_view kLength = "array had incorrect length, expected ";
  constexpr std::string_view kUtf8 = "string found to be invalid utf8: ";
  if (message.starts_with(kMarker)) return kind("InvalidMarkerRead", rest(kMarker));
  if (message.starts_with(kData)) return kind("InvalidDataRead", rest(kData));
  // This detail and the length go in unquoted, as in LengthMismatch(3); the other details are
  // quoted.
  if (message.starts_with(kWrongMarker))
    return "TypeMismatch(" + std::string(rest(kWrongMarker)) + ")";
  if (message.starts_with(kLength)) return "LengthMismatch(" + std::string(rest(kLength)) + ")";
  if (message.starts_with(kUtf8)) return kind("Utf8Error", rest(kUtf8));
  if (message == "depth limit exceeded") return "DepthLimitExceeded";
  if (message == "numeric cast found out of range") return "OutOfRange";
  return kind("Syntax", message);
}

}  // namespace drelm
