// The route handlers. Each receives the shared state and the request (its body already read
// and its path parameters decoded when the route takes them) and builds its answer; none of
// them throws for bad input.
#pragma once

#include "server/http.hpp"
#include "server/server.hpp"

namespace nusk::server {

Response handle_ping(const ServerState& state, const Request& request);
Response handle_extension_ping(const ServerState& state, const Request& request);
Response handle_ingest(const ServerState& state, const Request& request);
Response handle_asset(const ServerState& state, const Request& request);
Response handle_connect_page(const ServerState& state, const Request& request);
Response handle_list_projects(const ServerState& state, const Request& request);
Response handle_create_project(const ServerState& state, const Request& request);
Response handle_link_project(const ServerState& state, const Request& request);
Response handle_agent_chat(const ServerState& state, const Request& request);

// The five replacements that make a text safe inside an HTML attribute (&, <, >, ", ').
std::string escape_html_attribute(std::string_view text);

}  // namespace nusk::server
