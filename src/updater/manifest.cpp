#include "updater/manifest.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include "json/parse.hpp"
#include "shell/app.hpp"

namespace nusk::updater {

namespace {

std::optional<shell::Version> version_of(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  return shell::parse_version(text);
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

std::optional<std::uint64_t> number_of(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return {};
  return value;
}

// Pre-release precedence: numeric identifiers by value and below alphanumeric ones, others by
// bytes, and a shorter list first when it is a prefix of the other.
int compare_pre(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  const auto left = split_dots(a), right = split_dots(b);
  for (std::size_t i = 0; i < std::min(left.size(), right.size()); ++i) {
    const auto x = number_of(left[i]), y = number_of(right[i]);
    if (x && y && *x != *y) return *x < *y ? -1 : 1;
    if (x.has_value() != y.has_value()) return x ? -1 : 1;
    if (!x && left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
  }
  if (left.size() == right.size()) return 0;
  return left.size() < right.size() ? -1 : 1;
}

std::string text_member(const nlohmann::json& object, const char* name) {
  auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  const auto x = version_of(a), y = version_of(b);
  if (!x || !y) return std::nullopt;
  const std::uint64_t left[] = {x->major, x->minor, x->patch};
  const std::uint64_t right[] = {y->major, y->minor, y->patch};
  for (int i = 0; i < 3; ++i) {
    if (left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
  }
  return compare_pre(x->pre, y->pre);
}

std::expected<std::optional<Update>, std::string> read_manifest(long status, std::string_view body,
                                                                std::string_view current,
                                                                std::string_view platform) {
  if (status == 204) return std::nullopt;
  if (status != 200) {
    return std::unexpected("The update server answered with status " + std::to_string(status));
  }
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected("The update manifest could not be read: " + parsed.error());
  const auto& manifest = *parsed;
  if (!manifest.is_object()) {
    return std::unexpected(std::string("The update manifest is not a JSON object"));
  }
  const std::string version = text_member(manifest, "version");
  const auto newer = compare_versions(version, current);
  if (!newer) {
    return std::unexpected("The update manifest's version is not a version: \"" + version + "\"");
  }
  if (*newer <= 0) return std::nullopt;
  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) {
    return std::unexpected(std::string("The update manifest has no platforms"));
  }
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object()) {
    return std::unexpected("The update manifest has no entry for " + std::string(platform));
  }
  Update update{version, text_member(manifest, "pub_date"), text_member(manifest, "notes"),
                text_member(*entry, "url"), text_member(*entry, "signature")};
  if (!update.url.starts_with("https://")) {
    return std::unexpected("The update for " + std::string(platform) +
                           " has no HTTPS address to download from");
  }
  if (update.signature.empty()) {
    return std::unexpected("The update for " + std::string(platform) + " has no signature");
  }
  return update;
}

}  // namespace nusk::updater
