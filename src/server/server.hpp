// The ingest server: the loopback HTTP API through which the browser extension delivers
// conversations, pings, fetches images and the connect page, and asks for projects and the
// overlay agent. It listens on 127.0.0.1 and [::1] at one port (18241 in the application).
//
// The server knows nothing of the window shell: events leave through the EventEmitter it is
// given, and the knowledge graph and the agent chat are reached through ProjectGraph and
// OverlayChat, either of which may be absent (their routes then answer that the service is not
// available). The token cell and the IndexDb are the very objects the managed states hold, so a
// refreshed token counts from the next request on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.hpp"

namespace nusk {

class IndexDb;
struct ProjectSummary;
struct AgentChatResult;

namespace server {

inline constexpr std::uint16_t PORT = 18241;
inline constexpr std::uint64_t BODY_LIMIT = 52428800;  // 50 MiB, for every route with a body
inline constexpr const char* APP_VERSION = "1.0.1";

// Sends an event with its JSON payload text to every window; failures are the emitter's to
// swallow (the ingest route ignores them).
using EventEmitter = std::function<void(std::string_view event, std::string payload_json)>;

// The knowledge graph's project operations that the project routes call. Errors are the graph's
// texts ("DrelmDB query error: ...", "DrelmDB mutation error: ..."). Called with the token lock
// held, one call at a time.
class ProjectGraph {
 public:
  virtual ~ProjectGraph() = default;
  // False while the graph has no database (the routes then answer 503 with `unavailable_text`).
  virtual bool available() { return true; }
  // Why the graph is not available: "Knowledge graph not available", or that it is being
  // repaired.
  virtual std::string unavailable_text() { return "Knowledge graph not available"; }
  // Every project with its number of linked conversations, in the graph's order.
  virtual std::expected<std::vector<ProjectSummary>, std::string> list_projects() = 0;
  // Inserts or replaces the project `id` with an empty embedding.
  virtual std::expected<void, std::string> put_project(const std::string& id,
                                                       const std::string& name,
                                                       const std::string& description) = 0;
  // Inserts or replaces the link keyed by the two ids.
  virtual std::expected<void, std::string> link_project_conversation(
      const std::string& project_id, const std::string& conversation_id, const std::string& phase,
      std::int64_t order_hint) = 0;
};

// What the overlay chat route hands the agent.
struct OverlayChatRequest {
  std::string prompt;
  std::string url;  // "unknown" when the body gave none
  std::string page_title;
  std::string page_content;
  bool has_selection = false;
};

// Runs one complete overlay agent conversation; the error text becomes a 500 answer. Several may
// run at once; no lock is held while it runs.
using OverlayChat = std::function<std::expected<AgentChatResult, std::string>(
    const OverlayChatRequest&, const std::shared_ptr<IndexDb>&)>;

// What every route receives. Created once per server; members are never replaced.
struct ServerState {
  EventEmitter emit;                            // may be empty: events are then dropped
  std::shared_ptr<IndexDb> db;                  // required
  std::shared_ptr<Guarded<std::string>> token;  // required: the token cell of TokenState
  std::shared_ptr<ProjectGraph> kg;             // null: the graph is not available
  OverlayChat chat;                             // empty: agent chat is not available
};

struct ServeOptions {
  // 0 binds a free port (for tests); the IPv6 listener then takes the same port number.
  std::uint16_t port = PORT;
  // Called once both listeners are bound (or IPv4 alone), with the port, before serving.
  std::function<void(std::uint16_t)> on_listening;
  // Ends serving without an error; open connections are dropped.
  std::stop_token stop;
  unsigned threads = 4;  // worker threads of the server's own runtime
  // How long a connection may take to send a request header (an idle kept-alive connection
  // waits under the same limit), and how long a body may pause; a client over either limit is
  // disconnected. Nothing is timed while a handler works.
  std::chrono::milliseconds header_timeout{30000};
  std::chrono::milliseconds body_idle_timeout{30000};
  // A whole body must arrive within this time plus one second per `body_bytes_per_second` of
  // its declared length (of what has arrived, for a chunked one): 60 s for the largest.
  std::chrono::milliseconds body_base_time{10000};
  std::uint64_t body_bytes_per_second = 1 << 20;
  // Connections of this process's user open at once; one more is closed as soon as it is
  // accepted.
  std::size_t max_connections = 256;
  // Connections of other users (who may only ping) have slots of their own, never the
  // owner's, and a shorter time to send their header.
  std::size_t max_other_user_connections = 8;
  std::chrono::milliseconds other_user_header_timeout{2000};
};

// Binds 127.0.0.1 (failure: "Failed to bind to 127.0.0.1:<port>: <cause>"), then [::1] (a
// failure there is a warning and the server runs on IPv4 alone), and serves until a listener
// fails ("Server error (IPv4): ...", "Server error (IPv6): ...", "Server error: ...") or `stop`
// is requested (no error); a state without its index or token cell fails with "database not
// initialized" before binding. Blocks the calling thread, which is one of the workers. The
// listeners set SO_REUSEADDR (a restart binds over connections left in TIME_WAIT; a port that
// another listener holds still fails). Only peers whose socket belongs to this process's user
// are served; others get 403 on every route but GET /api/ping.
std::expected<void, std::string> run_ingest_server(std::shared_ptr<const ServerState> state,
                                                   const ServeOptions& options = {});

// The port the application's server listens on: 18241, or the port that NUSK_INGEST_PORT names
// (1 to 65535), so that tests which run the program do not meet each other or a running copy.
std::uint16_t ingest_port();

// The body of the server thread that the set-up hook starts: without an index connection it
// prints "Cannot start HTTP server: database not initialized" to standard error and returns;
// otherwise it serves on ingest_port() until the process ends, printing "HTTP server error:
// <text>" when the server fails. Returns the one line it printed (none when serving ended
// without a failure), so that the window can say why capture does not run.
std::optional<std::string> http_server_thread(EventEmitter emit,
                                              std::shared_ptr<Guarded<std::string>> token,
                                              std::optional<std::shared_ptr<IndexDb>> db,
                                              std::shared_ptr<ProjectGraph> kg = nullptr,
                                              OverlayChat chat = {});

}  // namespace server
}  // namespace nusk
