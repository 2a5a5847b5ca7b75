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
  // Text that is not a number through to its end, zero or out of range falls back to PORT: "" and
  // "abc" leave `end` at the start, "12x" leaves it on the x, and an overflowing number comes back
  // as the largest unsigned long.
  if (end == text || *end != '\0' || value == 0 || value > 65535) return PORT;
  return static_cast<std::uint16_t>(value);
}

std::optional<std::string> http_server_thread(EventEmitter emit,
                                              std::shared_ptr<Guarded<std::string>> token,
                                              std::optional<std::shared_ptr<IndexDb>> db,
                                              std::shared_ptr<ProjectGraph> kg, OverlayChat chat) {
  auto failed = [](std::string text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return std::optional<std::string>(std::move(text));
  };
  // Both the optional and the pointer inside it may be empty, so each is tested before *db is
  // moved into the state.
  if (!db || !*db) return failed("Cannot start HTTP server: database not initialized");
  auto state = std::make_shared<ServerState>(ServerState{
      std::move(emit), std::move(*db), std::move(token), std::move(kg), std::move(chat)});
  ServeOptions options;
  options.port = ingest_port();
  std::expected<void, std::string> served;
  try {
    served = run_ingest_server(std::move(state), options);
  } catch (const std::exception& e) {
    // The runtime could not be built (no threads, no event queue): the app runs on without it.
    return failed(std::string("Failed to create the HTTP server runtime: ") + e.what());
  }
  // Failures that run_ingest_server returns as a value come here; a requested stop counts as
  // success.
  if (!served) return failed("HTTP server error: " + served.error());
  return std::nullopt;
}

}  // namespace nusk::server
