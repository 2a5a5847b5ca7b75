// HTTP status codes as error texts show them.
#pragma once

#include <string>
#include <string_view>

namespace nusk::http {

// The standard reason phrase of `code`, or empty when the code has none.
std::string_view reason_phrase(long code);

// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(long code);

// 200 to 299 inclusive.
inline bool is_success(long code) { return code >= 200 && code <= 299; }

}  // namespace nusk::http
