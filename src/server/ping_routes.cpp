// GET /api/ping (anyone may ask whether the application runs) and POST /api/extension_ping (the
// extension's authenticated heartbeat, which also takes a pending sync request).
#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "json/writer.hpp"
#include "state/sync_state.hpp"
#include "server/checks.hpp"
#include "server/routes.hpp"

namespace nusk::server {

Response handle_ping(const ServerState&, const Request&) {
  const nlohmann::json answer = {{"app", "nusk"}, {"status", "ok"}, {"version", APP_VERSION}};
  return json_answer(json::dump(answer));
}

Response handle_extension_ping(const ServerState& state, const Request& request) {
  return with_token(*state.token, request, [] {
    const bool requested = sync_state::on_extension_ping();
    // A privacy setting fails closed: settings that cannot be read answer restricted.
    const auto config = load_config();
    const nlohmann::json answer = {{"restricted_mode", !config || is_restricted(*config)},
                                   {"status", "ok"},
                                   {"sync_requested", requested}};
    return json_answer(json::dump(answer));
  });
}

}  // namespace nusk::server
