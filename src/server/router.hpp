// The route table and the layers around it: the Host check, exact path matching with path
// parameters percent-decoded after splitting, 404 and 405, and the CORS layer with its
// preflight answers. The session reads the body (for routes that take one) between
// route_request and the handler.
#pragma once

#include <cstdint>
#include <string_view>

#include "server/http.hpp"

namespace nusk::server {

struct ServerState;

using Handler = Response (*)(const ServerState&, const Request&);

struct Route {
  std::string_view method;
  std::string_view path;  // segments; ":name" matches one segment, handed over decoded
  bool reads_body;        // a JSON body, read within the body limit before the handler runs
  Handler handler;
  // Takes no lock and does no file work: answered on the connection's own thread, never queued
  // behind the handlers that wait for the token lock.
  bool inline_answer = false;
  // Answered to peers of every user on the machine; other routes only to our own user's.
  bool any_user = false;
};

// The outcome of routing one request whose header has been read.
struct Routed {
  const Route* route = nullptr;  // null: `answer` is the final answer
  Response answer;
  bool cors = true;  // whether the CORS layer covers the path
};

// Matches `request` (method and raw target) and fills its params. A host other than the
// loopback names with `port` is refused with 403 before anything else.
Routed route_request(Request& request, std::uint16_t port);

// Adds the CORS layer's `access-control-allow-origin` to an answer on a covered path.
void apply_cors(Response& response, bool cors);

// `text` with each %XX decoded (a "%" not followed by two hex digits stays as it is).
std::string percent_decode(std::string_view text);

}  // namespace nusk::server
