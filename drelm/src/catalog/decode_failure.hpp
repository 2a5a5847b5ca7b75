#pragma once
// Texts of a failed catalogue read for the log.
#include <string>
#include <string_view>

namespace drelm {

// "[81, a5, 0]": each byte in lower-case hexadecimal without padding.
std::string bytes_hex_list(std::string_view bytes);

// The structural form of a reader failure: the failure kind's name with its detail, for example
// LengthMismatch(13), DepthLimitExceeded, InvalidMarkerRead("failed to fill whole buffer") or
// Syntax("missing field `name`").
std::string decode_failure_debug(std::string_view message);

}  // namespace drelm
