/*
 * Judges a request's token, host, headers and JSON body, giving a yes or no, the value read, or a
 * ready error answer that the caller can return as it is. The token checks lock the shared cell
 * before they compare; one of them keeps the lock while the caller's work runs, the others let go
 * of it on return. Headers that are parsed or compared must first be visible ASCII, so the small
 * grammar helpers need to know only blanks and tabs as white space. Nothing is remembered between
 * calls: the token cell, handed in by the caller, is the only shared state.
 */
#include "server/checks.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "common/inside.hpp"
#include "config/paths.hpp"
#include "json/parse.hpp"

namespace nusk::server {

namespace {

// The blank belongs to the prefix, so whatever follows it is the token, untrimmed: "Bearer  tok-1"
// with two blanks leaves " tok-1", six bytes against five, and is refused.
constexpr std::string_view BEARER = "Bearer ";

// CRYPTO_memcmp reads a.size() bytes from both sides, so the sizes must agree first. Its time does
// not depend on where the first difference lies, unlike an ordinary comparison.
bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// above 127 can have; is_token makes the cast.
bool is_tchar(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return is_tchar(static_cast<unsigned char>(c));
  });
}

// Checks the outer quotes, then walks what lies between them. A backslash takes the next character
// with it, which must not be the closing quote: for the four characters "a\" the backslash is at
// 2, i becomes 3, and 3 + 1 >= 4 refuses. An empty pair of quotes passes, as the loop does not
// run.
bool is_quoted_string(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] == '\\') {
      if (++i + 1 >= text.size()) return false;
    } else if (text[i] == '"') {
      return false;
    }
  }
  return true;
}

// A blank parameter passes, so "application/json;" is accepted. Blanks are trimmed only at the
// ends: in "charset = utf-8" the name would be "charset " with its blank, which is no token.
bool is_parameter(std::string_view param) {
  param = trim_blanks(param);
  if (param.empty()) return true;
  const auto eq = param.find('=');
  if (eq == std::string_view::npos) return false;
  const auto value = param.substr(eq + 1);
  return is_token(param.substr(0, eq)) && (is_token(value) || is_quoted_string(value));
}

}  // namespace

bool check_auth(const Request& request, std::string_view token) {
  const auto value = request.header("authorization");
  if (!value || !is_visible_ascii(*value)) return false;
  if (value->size() < BEARER.size() || value->substr(0, BEARER.size()) != BEARER) return false;
  return !token.empty() && equal_constant_time(value->substr(BEARER.size()), token);
}

namespace {
// The guard's answer for a taken (or poisoned) token lock: none when the request may pass.
std::optional<Response> refusal(
    const std::expected<Guarded<std::string>::Guard, std::string>& guard, const Request& request) {
  // The lock result must be tested first, since the next line reads through it: one star for the
  // guard, the second for the token text.
  if (!guard) return text_answer(500, TOKEN_LOCK_ERROR);
  if (!check_auth(request, **guard)) return text_answer(401, INVALID_TOKEN);
  return std::nullopt;
}
}  // namespace

Response with_token(Guarded<std::string>& token, const Request& request,
                    const std::function<Response()>& work) {
  // The guard is a local variable, so it outlives the call to work and is released by unwinding if
  // work throws. Holding it keeps the token from being replaced between the check and the end of
  // the work.
  auto guard = token.lock();
  if (auto refused = refusal(guard, request)) return std::move(*refused);
  return work();
}

// The guard is gone once this returns, so the token may change before the caller acts on the
// result. Work that must not overlap a token change belongs in with_token.
std::optional<Response> token_refusal(Guarded<std::string>& token, const Request& request) {
  auto guard = token.lock();
  return refusal(guard, request);
}

std::optional<std::string> copy_token(Guarded<std::string>& token) {
  auto guard = token.lock();
  if (!guard) return std::nullopt;
  // The copy is made before the guard is destroyed, so the text is read under the lock.
  return **guard;
}

std::expected<std::optional<std::string>, Response> sync_target_dir(const Request& request) {
  const auto value = request.header("x-nusk-target-dir");
  // nullopt here is a success: the expected holds an empty optional, meaning that no target was
  // asked for. Refusals go through std::unexpected.
  if (!value || !is_visible_ascii(*value)) return std::nullopt;
  // Only tabs and visible ASCII remain, so blanks and tabs are all the white space there is.
  const std::string path(trim_blanks(*value));
  if (path.empty()) return std::nullopt;
  if (path.front() != '/') {
    return std::unexpected(text_answer(400, "Sync target must be an absolute path: " + path));
  }
  // Compares whole segments, split at either slash, so "/a..b" passes and "/a/.." does not: the
  // segments are "", "a" and "..", the last one ending at the path's size, 5, because no further
  // slash is found. Each round moves start past the separator, and the loop ends once start
  // exceeds the size.
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = std::min(path.find_first_of("/\\", start), path.size());
    if (std::string_view(path).substr(start, end - start) == "..") {
      return std::unexpected(
          text_answer(400, "Sync target must not contain `..` segments: " + path));
    }
    start = end + 1;
  }
  std::error_code ec;
  // With the error code, a path that cannot be examined counts as no directory instead of
  // throwing.
  if (!std::filesystem::is_directory(path, ec)) {
    return std::unexpected(text_answer(400, "Sync target is not an existing directory: " + path));
  }
  // Conversations written there would feed the readers of the data folder (or nest in the
  // vault): the data folder and everything inside it are refused, links resolved.
  if (auto data = data_dir(); data && lies_inside_folder(path, *data)) {
    return std::unexpected(
        text_answer(400, "Sync target must not lie inside Nusk's data folder: " + path));
  }
  return path;
}

// The order of the keys decides, because one user agent can name several browsers: "VIVALDI/6
// Edg/120" must give Vivaldi. "edg/" does not occur in "edge/18", so both spellings are listed.
// The keys are lower case to match the lowered text.
std::string_view detect_browser_extensions_url(std::string_view user_agent) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> KEYS = {{
      {"vivaldi", "vivaldi://extensions"},
      {"opr/", "opera://extensions"},
      {"opera", "opera://extensions"},
      {"edg/", "edge://extensions"},
      {"edge/", "edge://extensions"},
      {"brave", "brave://extensions"},
  }};
  const auto lower = ascii_lower(user_agent);
  for (const auto& [key, url] : KEYS) {
    if (lower.find(key) != std::string::npos) return url;
  }
  return "chrome://extensions";
}

bool is_json_content_type(const Request& request) {
  const auto value = request.header("content-type");
  if (!value || !is_visible_ascii(*value)) return false;
  std::string_view text = trim_blanks(*value);
  const auto semi = text.find(';');
  // Without a semicolon semi is npos, and substr then takes the whole text.
  const auto essence = trim_blanks(text.substr(0, semi));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const auto type = essence.substr(0, slash);
  const auto subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype)) return false;
  // Runs at least once: with no semicolon, rest is empty, which is_parameter accepts, and the loop
  // ends. For "; charset=utf-8" the single round checks " charset=utf-8". One bad parameter
  // refuses the whole header.
  for (auto rest = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);;) {
    const auto next = rest.find(';');
    if (!is_parameter(rest.substr(0, next))) return false;
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 1);
  }
  const auto sub = ascii_lower(subtype);
  // The size test asks for something before the suffix: "vnd.api+json" passes, while a bare
  // "+json", exactly five characters, does not.
  return ascii_lower(type) == "application" &&
         (sub == "json" || (sub.size() > 5 && sub.ends_with("+json")));
}

std::expected<nlohmann::json, Response> read_json_value(std::string_view body) {
  auto value = json::parse(body);
  if (!value) {
    return std::unexpected(
        text_answer(400, "Failed to parse the request body as JSON: " + value.error()));
  }
  return std::move(*value);
}

bool is_loopback_host(const Request& request, std::uint16_t port) {
  const auto value = request.header("host");
  if (!value || !is_visible_ascii(*value)) return false;
  const auto host = ascii_lower(*value);
  const auto suffix = ":" + std::to_string(port);
  return host == "127.0.0.1" + suffix || host == "localhost" + suffix || host == "[::1]" + suffix;
}

}  // namespace nusk::server
