// The server's own view of one HTTP exchange, free of the HTTP library: the request as the
// routes read it and the answer they build. Header names are held in lower case; a request may
// carry a name more than once, in the order received.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nusk::server {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // "GET", "POST", ... as sent
  std::string target;  // the raw request target: path and query, still percent-encoded
  Headers headers;
  std::string body;                 // read only for routes that take one
  std::vector<std::string> params;  // the route's path parameters, percent-decoded

  // The first value of header `name` (lower case), or none.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  void set(std::string name, std::string value);
  std::optional<std::string_view> header(std::string_view name) const;
};

// A text answer: `status`, "text/plain; charset=utf-8" and the message exactly.
Response text_answer(int status, std::string message);
// A JSON answer: 200 (unless given) and "application/json" over the compact text.
Response json_answer(std::string json_text, int status = 200);

// True when every byte is a tab or visible ASCII (32 to 126): the only header values the
// routes use.
bool is_visible_ascii(std::string_view value);

// `text` with its ASCII capitals in lower case; other bytes unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace nusk::server
