/*
 * Turns a request's method and raw target into a route or a finished answer, and adds the CORS
 * header to answers on covered paths. route_request checks the Host header first, drops the query,
 * splits the path and compares it with the table rows until path and method both fit. Only then
 * are the captured segments decoded, so an encoded slash cannot change how many segments a path
 * has. A null route in the result means that the answer is already final. The functions share no
 * mutable state.
 */
#include "server/router.hpp"

#include <array>
#include <string>
#include <vector>

#include "common/utf8.hpp"
#include "server/checks.hpp"
#include "server/routes.hpp"

namespace nusk::server {

namespace {

// In registration order.
constexpr std::array<Route, 9> ROUTES = {{
    {"GET", "/api/ping", false, handle_ping, /*inline_answer=*/true, /*any_user=*/true},
    {"POST", "/api/ingest", true, handle_ingest},
    {"GET", "/api/assets/:platform/:filename", false, handle_asset},
    {"POST", "/api/extension_ping", false, handle_extension_ping},
    {"GET", "/api/projects", false, handle_list_projects},
    {"POST", "/api/projects", true, handle_create_project},
    {"POST", "/api/projects/:id/link", true, handle_link_project},
    {"POST", "/api/agent/chat", true, handle_agent_chat},
    {"GET", "/connect", false, handle_connect_page},
}};

// Paths outside the CORS layer: the connect page (so no other origin can read its token) and
// the images (they load in <img> without CORS, and no web site can read them with fetch).
constexpr std::array<std::string_view, 2> NO_CORS = {"/connect", "/api/assets/:platform/:filename"};

// Keeps empty segments: "/api/ping/" gives "api", "ping" and "", which is why a trailing slash
// fits no two-segment pattern. A bare "/" gives one empty segment. The path must begin with a
// slash, and the views point into it.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 1;  // past the leading "/"
  for (;;) {
    const auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// True when the raw `segments` fit `pattern`; the raw parameter segments go to `params`.
bool matches(std::string_view pattern, const std::vector<std::string_view>& segments,
             std::vector<std::string_view>& params) {
  const auto wanted = split(pattern);
  if (wanted.size() != segments.size()) return false;
  params.clear();
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (wanted[i].starts_with(':')) {
      // A parameter must not be empty, so "/api/projects//link" fits no route and ends as a 404.
      if (segments[i].empty()) return false;
      params.push_back(segments[i]);
    } else if (wanted[i] != segments[i]) {
      return false;
    }
  }
  return true;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Response preflight() {
  Response r;
  r.set("access-control-allow-origin", "*");
  r.set("access-control-allow-methods", "*");
  r.set("access-control-allow-headers", "*");
  return r;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // For a "%4" at the end, i + 2 reaches the size and the sign is copied as it stands; "%20"
    // becomes one space and the loop skips its two digits.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

Routed route_request(Request& request, std::uint16_t port) {
  Routed routed;
  if (!is_loopback_host(request, port)) {
    routed.cors = false;
    routed.answer = text_answer(403, "Invalid Host header");
    return routed;
  }
  std::string_view path = request.target;
  path = path.substr(0, path.find('?'));
  if (!path.starts_with('/')) {
    routed.answer.status = 404;
    return routed;
  }
  const auto segments = split(path);
  std::vector<std::string_view> raw_params;
  const Route* same_path = nullptr;
  std::string allow;
  for (const auto& route : ROUTES) {
    if (!matches(route.path, segments, raw_params)) continue;
    // The first row that fits the path decides CORS coverage and 404 versus 405, whatever its
    // method. For DELETE on /api/projects both rows fit, so `allow` ends as "GET,POST".
    if (!same_path) same_path = &route;
    if (route.method == request.method) {
      routed.route = &route;
      break;
    }
    allow += allow.empty() ? "" : ",";
    allow += route.method;
  }
  if (same_path) {
    for (auto no_cors : NO_CORS) routed.cors = routed.cors && same_path->path != no_cors;
  }
  // OPTIONS on an unknown path also gets the preflight answer, because cors is still true there;
  // /connect is outside the layer and falls through to a 405 that allows "GET".
  if (request.method == "OPTIONS" && routed.cors) {
    routed.route = nullptr;
    routed.answer = preflight();
    return routed;
  }
  if (routed.route) {
    request.params.clear();
    for (auto raw : raw_params) {
      auto decoded = percent_decode(raw);
      if (!is_valid_utf8(decoded)) {
        routed.route = nullptr;
        routed.answer = text_answer(400, "Invalid URL: a path parameter is not valid UTF-8");
        return routed;
      }
      request.params.push_back(std::move(decoded));
    }
    return routed;
  }
  if (same_path) {
    routed.answer.status = 405;
    routed.answer.set("allow", allow);
  } else {
    routed.answer.status = 404;
  }
  return routed;
}

void apply_cors(Response& response, bool cors) {
  if (cors) response.set("access-control-allow-origin", "*");
}

}  // namespace nusk::server
