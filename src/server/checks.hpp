// The checks that the routes share: the token check and the token guard, the sync-target
// header, the browser's extensions page, the JSON body's content type and free-form bodies,
// and the Host check that keeps pages reached by DNS rebinding out.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/guarded.hpp"
#include "server/http.hpp"

namespace nusk::server {

inline constexpr const char* INVALID_TOKEN = "Invalid or missing auth token";
inline constexpr const char* TOKEN_LOCK_ERROR = "Token lock error";

// Accepted when the first `authorization` header is visible ASCII, begins with "Bearer "
// exactly and the rest equals the non-empty `token` (compared in constant time).
bool check_auth(const Request& request, std::string_view token);

// Locks the token cell, checks the request and runs `work` with the lock held; 500 "Token lock
// error" for a poisoned lock, 401 when the check refuses. The lock is released before the
// answer is sent.
Response with_token(Guarded<std::string>& token, const Request& request,
                    const std::function<Response()>& work);

// The token guard's refusal of `request` without running anything: 500 "Token lock error" for
// a poisoned lock, 401 when the check refuses, none when the token is accepted. The lock is
// held only for the check (it waits while a guarded handler holds it).
std::optional<Response> token_refusal(Guarded<std::string>& token, const Request& request);

// A copy of the token, or none when the lock is poisoned.
std::optional<std::string> copy_token(Guarded<std::string>& token);

// The `x-nusk-target-dir` header: none when absent, not visible ASCII or blank; otherwise the
// trimmed path when it is absolute, has no ".." component, names a directory and does not lie
// inside the data folder (links resolved); else the 400 answer.
std::expected<std::optional<std::string>, Response> sync_target_dir(const Request& request);

// "vivaldi://extensions", "opera://extensions", "edge://extensions", "brave://extensions" or
// "chrome://extensions", from the first key the user-agent text holds.
std::string_view detect_browser_extensions_url(std::string_view user_agent);

// True when `content-type` is application/json or application/<anything>+json (parameters
// allowed).
bool is_json_content_type(const Request& request);
inline constexpr const char* EXPECTED_JSON =
    "Expected request with `Content-Type: application/json`";

// The body as a free-form JSON value, or the 400 answer.
std::expected<nlohmann::json, Response> read_json_value(std::string_view body);

// True when the `host` header names this server: 127.0.0.1, localhost or [::1] with `port`.
bool is_loopback_host(const Request& request, std::uint16_t port);

}  // namespace nusk::server
