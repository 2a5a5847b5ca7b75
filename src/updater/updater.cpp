#include "updater/updater.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "http/client.hpp"
#include "updater/install.hpp"

namespace nusk::updater {

namespace {

http::Limits transfer_limits() {
  http::Limits limits;
  limits.connect = std::chrono::seconds(15);
  limits.idle = std::chrono::seconds(60);  // the artefact is streamed: no byte for a minute fails
  limits.stream_total = std::chrono::hours(1);
  limits.max_redirects = 5;
  return limits;
}

// "scheme://host:port" of an absolute URL (the port as written), for the origin comparison.
std::string origin_of(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  const auto end = url.find_first_of("/?#", scheme + 3);
  return std::string(url.substr(0, end));
}

}  // namespace

Updater::Updater(Settings settings)
    : settings_(std::move(settings)), client_(std::make_unique<http::Client>(transfer_limits())) {}

Updater::~Updater() = default;

namespace {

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
  auto opened = client_->open(request, stop);
  if (!opened) return std::unexpected("Could not reach the update server: " + opened.error());
  auto body = opened->read_up_to(MAX_MANIFEST_BYTES + 1, stop);
  if (!body) return std::unexpected("Could not read the update manifest: " + body.error());
  if (body->size() > MAX_MANIFEST_BYTES) {
    return std::unexpected(std::string("The update manifest is larger than 1 MiB"));
  }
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
  const bool same_origin = origin_of(update.url) == origin_of(settings_.endpoint);
  auto opened = client_->open(request_for(settings_, update.url, same_origin), stop);
  if (!opened) return std::unexpected("Could not download the update: " + opened.error());
  if (opened->head().status != 200) {
    return std::unexpected("The update server answered the download with status " +
                           std::to_string(opened->head().status));
  }
  std::optional<std::uint64_t> total;
  if (auto length = opened->head().header("content-length")) {
    try {
      total = std::stoull(*length);
    } catch (const std::exception&) {
    }
  }
  if (total && *total > MAX_ARTEFACT_BYTES) {
    return std::unexpected(std::string("The update is larger than 512 MiB"));
  }
  std::string bytes;
  if (progress) progress(0, total);
  while (true) {
    auto piece = opened->next(stop);
    if (!piece) return std::unexpected("The download of the update failed: " + piece.error());
    if (piece->event == http::Stream::Event::Cancelled) {
      return std::unexpected(std::string(http::CANCELLED));
    }
    if (piece->event == http::Stream::Event::End) break;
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
  if (auto verified = verify(*key, update.signature, bytes); !verified) {
    return std::unexpected(verified.error());
  }
  return bytes;
}

std::expected<void, std::string> Updater::install(std::string_view verified) const {
  return install_executable(settings_.executable, verified);
}

}  // namespace nusk::updater
