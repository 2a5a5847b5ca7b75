/*
 * Header lookup and replacement compare names byte for byte, so callers pass them already in lower
 * case, as ascii_lower yields.
 */
#include "server/http.hpp"

namespace nusk::server {

namespace {
// The view points into the stored value, so it must not outlive that header or a change to it.
std::optional<std::string_view> find(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}
}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  return find(headers, name);
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  return find(headers, name);
}

void Response::set(std::string name, std::string value) {
  // Replaces the first match in place, so names added only through here stay unique.
  for (auto& [key, existing] : headers) {
    if (key == name) {
      existing = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

Response text_answer(int status, std::string message) {
  Response r;
  r.status = status;
  r.set("content-type", "text/plain; charset=utf-8");
  r.body = std::move(message);
  return r;
}

Response json_answer(std::string json_text, int status) {
  Response r;
  r.status = status;
  r.set("content-type", "application/json");
  r.body = std::move(json_text);
  return r;
}

bool is_visible_ascii(std::string_view value) {
  // As unsigned, bytes from 128 up fail the upper bound; an empty value passes.
  for (unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    // 'A' (65) becomes 'a' (97); the explicit range ignores the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

}  // namespace nusk::server
