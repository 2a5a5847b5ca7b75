/*
 * Carries out the update over HTTPS with two clients, one with the limits of a check and one with
 * those of a download. A check reads a size-capped manifest and leaves its judgement to
 * read_manifest. A download refuses what it can before connecting, collects the artefact in memory
 * under a cap, and returns it after the signature and the version in its signed comment have
 * passed. Staging and installing then go through the program folder opened in the constructor.
 */
#include "updater/updater.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "http/client.hpp"
#include "updater/install.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"

namespace nusk::updater {

namespace {

// The check: everything within its limit, a manifest trickled in byte by byte too.
http::Limits check_limits(const Settings& settings) {
  // The connect limit is the smaller of 15 seconds and the whole check: 15 s with the default of
  // 30 s, but 500 ms when check_limit is 500 ms.
  http::Limits limits;
  limits.connect =
      std::min<std::chrono::milliseconds>(std::chrono::seconds(15), settings.check_limit);
  limits.idle = settings.check_limit;
  limits.stream_total = settings.check_limit;
  limits.max_redirects = 5;
  return limits;
}

// The download: streamed, failing after a stall of stall_limit; an hour in all at most.
http::Limits download_limits(const Settings& settings) {
  http::Limits limits;
  limits.connect = std::chrono::seconds(15);
  limits.idle = settings.stall_limit;
  limits.stream_total = std::chrono::hours(1);
  limits.max_redirects = 5;
  return limits;
}

// "scheme://host:port" of an absolute URL (the port as written), for the origin comparison.
std::string origin_of(std::string_view url) {
  // An address without path, query or fragment is taken whole, because end is then npos. The
  // result is compared as text, so an explicit default port or another letter case counts as a
  // different origin, which merely leaves the header off.
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  const auto end = url.find_first_of("/?#", scheme + 3);
  return std::string(url.substr(0, end));
}

}  // namespace

// The clients and the folder are built from settings_, not from the moved-from parameter; this
// relies on settings_ being declared first in the class.
Updater::Updater(Settings settings)
    : settings_(std::move(settings)),
      check_client_(std::make_unique<http::Client>(check_limits(settings_))),
      download_client_(std::make_unique<http::Client>(download_limits(settings_))),
      folder_(std::make_unique<ProgramFolder>(settings_.executable)) {}

// Defined here because the header only forward-declares the client and folder types, and
// unique_ptr needs them complete to delete them.
Updater::~Updater() = default;

namespace {

// Asks for a streamed answer, so that callers can stop at their size cap instead of receiving the
// whole body first.
http::Request request_for(const Settings& settings, const std::string& url, bool with_header) {
  http::Request request;
  request.url = url;
  request.stream = true;
  request.https_only = true;
  request.ca_file = settings.ca_file;
  if (with_header && settings.authorization) {
    request.headers.push_back({"Authorization", *settings.authorization});
    request.carries_secret = true;
  }
  return request;
}

}  // namespace

std::expected<std::optional<Update>, std::string> Updater::check(std::stop_token stop) const {
  if (!settings_.endpoint.starts_with("https://")) {
    return std::unexpected("The update endpoint must use HTTPS: " + settings_.endpoint);
  }
  auto request = request_for(settings_, settings_.endpoint, true);
  request.headers.push_back({"Accept", "application/json"});
  auto opened = check_client_->open(request, stop);
  if (!opened) return std::unexpected("Could not reach the update server: " + opened.error());
  // Asks for one byte more than allowed: 1,048,576 bytes pass, while a 1,048,577th shows that the
  // manifest is too large.
  auto body = opened->read_up_to(MAX_MANIFEST_BYTES + 1, stop);
  if (!body) return std::unexpected("Could not read the update manifest: " + body.error());
  if (body->size() > MAX_MANIFEST_BYTES) {
    return std::unexpected(std::string("The update manifest is larger than 1 MiB"));
  }
  // The status is not tested here; read_manifest gets it along with the body.
  return read_manifest(opened->head().status, *body, settings_.current_version, settings_.platform);
}

std::expected<std::string, std::string> Updater::download(const Update& update,
                                                          const Progress& progress,
                                                          std::stop_token stop) const {
  auto key = parse_public_key(settings_.pubkey);
  if (!key) return std::unexpected(key.error());
  if (!update.url.starts_with("https://")) {
    return std::unexpected("The update must be downloaded over HTTPS: " + update.url);
  }
  // A version that cannot be compared counts as equal and is refused. With 1.0.1 running, 1.0.2
  // gives 1 and goes on, while 1.0.1 gives 0 and 1.0.1-rc.1 gives -1.
  if (compare_versions(update.version, settings_.current_version).value_or(0) <= 0) {
    return std::unexpected("The update is not newer than the running version " +
                           settings_.current_version + ": it is not installed");
  }
  // The token goes along only to the endpoint's own origin; an artefact hosted elsewhere is
  // requested without it.
  const bool same_origin = origin_of(update.url) == origin_of(settings_.endpoint);
  auto opened = download_client_->open(request_for(settings_, update.url, same_origin), stop);
  if (!opened) return std::unexpected("Could not download the update: " + opened.error());
  if (opened->head().status != 200) {
    return std::unexpected("The update server answered the download with status " +
                           std::to_string(opened->head().status));
  }
  std::optional<std::uint64_t> total;
  if (auto length = opened->head().header("content-length")) {
    try {
      // A length that is no number or does not fit throws and leaves total empty; the cap in the
      // loop still holds then.
      total = std::stoull(*length);
    } catch (const std::exception&) {
    }
  }
  if (total && *total > MAX_ARTEFACT_BYTES) {
    return std::unexpected(std::string("The update is larger than 512 MiB"));
  }
  std::string bytes;
  // Reported before the first byte, so the receiver learns the size at once.
  if (progress) progress(0, total);
  while (true) {
    auto piece = opened->next(stop);
    if (!piece) return std::unexpected("The download of the update failed: " + piece.error());
    if (piece->event == http::Stream::Event::Cancelled) {
      return std::unexpected(std::string(http::CANCELLED));
    }
    if (piece->event == http::Stream::Event::End) break;
    // Tested before appending, so the buffer never grows past the cap, even when the server gave
    // no length or a wrong one.
    if (bytes.size() + piece->bytes.size() > MAX_ARTEFACT_BYTES) {
      return std::unexpected(std::string("The update is larger than 512 MiB"));
    }
    bytes += piece->bytes;
    if (progress) progress(bytes.size(), total);
  }
  if (total && bytes.size() != *total) {
    return std::unexpected("The download of the update ended early (" +
                           std::to_string(bytes.size()) + " of " + std::to_string(*total) +
                           " bytes)");
  }
  // The signature covers the complete file, so nothing can be verified or handed out before the
  // last byte has arrived.
  auto comment = verify(*key, update.signature, bytes);
  if (!comment) return std::unexpected(comment.error());
  // The manifest's version is signed by nothing but this comment.
  if (!comment_names_version(*comment, update.version)) {
    return std::unexpected("The update's signature is not for version " + update.version +
                           " that the update server offers: it is not installed");
  }
  return bytes;
}

std::expected<StagedFile, std::string> Updater::stage(std::string_view verified) const {
  return folder_->stage(verified);
}

std::expected<void, std::string> Updater::install(StagedFile& staged) const {
  return folder_->install(staged);
}

std::expected<void, std::string> Updater::install(std::string_view verified) const {
  return install_executable(*folder_, verified);
}

}  // namespace nusk::updater
