// The server thread's body, as the set-up hook runs it.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "server/server.hpp"

namespace nusk::server {

std::uint16_t ingest_port() {
  const char* text = std::getenv("NUSK_INGEST_PORT");
  if (!text) return PORT;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || value == 0 || value > 65535) return PORT;
  return static_cast<std::uint16_t>(value);
}

void http_server_thread(EventEmitter emit, std::shared_ptr<Guarded<std::string>> token,
                        std::optional<std::shared_ptr<IndexDb>> db,
                        std::shared_ptr<ProjectGraph> kg, OverlayChat chat) {
  if (!db || !*db) {
    std::fputs("Cannot start HTTP server: database not initialized\n", stderr);
    return;
  }
  auto state = std::make_shared<ServerState>(ServerState{
      std::move(emit), std::move(*db), std::move(token), std::move(kg), std::move(chat)});
  ServeOptions options;
  options.port = ingest_port();
  std::expected<void, std::string> served;
  try {
    served = run_ingest_server(std::move(state), options);
  } catch (const std::exception& e) {
    // The runtime could not be built (no threads, no event queue): the app runs on without it.
    std::fprintf(stderr, "Failed to create the HTTP server runtime: %s\n", e.what());
    return;
  }
  if (!served) std::fprintf(stderr, "HTTP server error: %s\n", served.error().c_str());
}

}  // namespace nusk::server
