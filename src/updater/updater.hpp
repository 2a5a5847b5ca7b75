// The updater: asks the one update endpoint whether a newer version exists, downloads its
// artefact for this platform and verifies the minisign signature before anything is kept, and
// replaces the program's own executable with a verified download.
//
// Transport: every request (the manifest, the artefact, each redirect) goes over HTTPS with the
// system's certificate and host checks (or the `ca_file` given); a redirect to plain HTTP fails
// the request. The manifest may hold MAX_MANIFEST_BYTES and the artefact MAX_ARTEFACT_BYTES;
// more fails the request. The "Authorization" header, when there is one, is fixed for the run; it
// goes with the manifest request, and with the artefact's only when that lies on the
// endpoint's origin, and it never follows a redirect to another origin.
//
// Thread safety: an Updater may be used from several threads at once; it holds no state.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "updater/manifest.hpp"
#include "updater/minisign.hpp"

namespace nusk::http {
class Client;
}

namespace nusk::updater {

inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 1 << 20;
inline constexpr std::uint64_t MAX_ARTEFACT_BYTES = 512ull << 20;

struct Settings {
  std::string endpoint;                      // the update manifest's URL
  std::string pubkey;                        // Base64 of the minisign public-key file
  std::string current_version;               // the running program's version
  std::optional<std::string> authorization;  // the whole header value ("Bearer …")
  std::string ca_file;                       // trusted instead of the system's (tests only)
  std::filesystem::path executable;          // what an install replaces
  std::string platform = std::string(PLATFORM);
};

// Bytes received so far and the artefact's whole size when the server said it.
using Progress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  explicit Updater(Settings settings);
  ~Updater();

  const Settings& settings() const { return settings_; }

  // The update the endpoint offers over the running version, or none.
  std::expected<std::optional<Update>, std::string> check(std::stop_token stop = {}) const;

  // The artefact of `update`, returned only once its signature verified against the key.
  std::expected<std::string, std::string> download(const Update& update, const Progress& progress,
                                                   std::stop_token stop = {}) const;

  // Replaces the executable with `verified` (a download's result).
  std::expected<void, std::string> install(std::string_view verified) const;

 private:
  Settings settings_;
  std::unique_ptr<http::Client> client_;
};

}  // namespace nusk::updater
