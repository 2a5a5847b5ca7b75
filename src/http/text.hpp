// A response body as text, by the "charset" parameter of its content type.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nusk::http {

// The charset parameter of a content type ("text/html; charset=ISO-8859-1" gives
// "ISO-8859-1"), unquoted; none when absent.
std::optional<std::string> charset_of(std::string_view content_type);

// `body` decoded from its charset (UTF-8 when none is given or the name is unknown) into
// UTF-8; malformed input becomes U+FFFD.
std::string decode_text(std::string_view body, std::optional<std::string_view> content_type);

}  // namespace nusk::http
