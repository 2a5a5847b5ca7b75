// The HTTP request path up to the router: the header and body parser with the server's limits,
// routing (Host check, path parameters, 404/405, CORS), and the checks that run before any
// handler (content type, token, sync-target header, the ingest body's reader).
#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "records/ingest.hpp"
#include "server/checks.hpp"
#include "server/router.hpp"
#include "server/server.hpp"

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(nusk::server::BODY_LIMIT);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_header_done()) return 0;
  const auto& head = parser.get();
  nusk::server::Request request;
  request.method = std::string(head.method_string());
  request.target = std::string(head.target());
  for (const auto& field : head) {
    request.headers.emplace_back(nusk::server::ascii_lower(std::string(field.name_string())),
                                 std::string(field.value()));
  }
  if (parser.is_done()) request.body = head.body();

  nusk::server::Routed routed = nusk::server::route_request(request, nusk::server::PORT);
  if (!routed.route) return 0;
  nusk::server::apply_cors(routed.answer, routed.cors);
  (void)nusk::server::is_json_content_type(request);
  (void)nusk::server::check_auth(request, "00000000-0000-4000-8000-000000000000");
  if (routed.route->reads_body) {
    (void)nusk::server::sync_target_dir(request);
    (void)nusk::read_ingest_payload(request.body);
  }
  return 0;
}
