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
// Time: a check ends within `check_limit` whatever the server does (connect, answer and a
// manifest sent slowly all count); a download fails when no byte came for `stall_limit`. Both
// end early when their stop token is requested.
//
// What is installed: only a download whose signature verifies against the key and whose
// trusted comment names the version the manifest offers (comment_names_version), and only a
// version newer than the running one; the download is written beside the program through the
// folder opened when the Updater was made (install.hpp), and not kept in memory.
//
// Thread safety: an Updater may be used from several threads at once; it holds no state but the
// program's folder, opened once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/file_io.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"

namespace nusk::http {
class Client;
}

namespace nusk::updater {

class ProgramFolder;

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
  std::chrono::milliseconds check_limit{30'000};  // the whole check
  std::chrono::milliseconds stall_limit{30'000};  // a download without progress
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

  // The artefact of `update`, returned only once its signature verified against the key and
  // its trusted comment names update.version, which must be newer than the running version.
  std::expected<std::string, std::string> download(const Update& update, const Progress& progress,
                                                   std::stop_token stop = {}) const;

  // Writes `verified` (a download's result) beside the executable, to be installed later.
  std::expected<StagedFile, std::string> stage(std::string_view verified) const;
  // Replaces the executable with a staged download.
  std::expected<void, std::string> install(StagedFile& staged) const;
  // Both at once.
  std::expected<void, std::string> install(std::string_view verified) const;

 private:
  Settings settings_;
  std::unique_ptr<http::Client> check_client_;
  std::unique_ptr<http::Client> download_client_;
  std::unique_ptr<ProgramFolder> folder_;
};

}  // namespace nusk::updater
