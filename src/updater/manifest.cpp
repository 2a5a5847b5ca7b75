/*
 * Decides whether a server's answer offers a usable newer version, and whether a signature comment
 * speaks of a given version. Reading a manifest goes through the status, the JSON, the version and
 * the platform entry in that order, and stops at the first that settles the answer. The result has
 * three outcomes: an update, no update, or an error text. Version texts being compared pass one
 * strict parser first, so a malformed one is never ranked.
 */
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

// True for the identifiers of a pre-release or build part: dot-separated, each non-empty and of
// ASCII letters, digits and "-" only (a numeric pre-release identifier without a leading zero).
bool plain_identifiers(std::string_view text, bool pre) {
  // Each turn takes the part up to the next dot, or the rest when there is none. A trailing dot
  // leaves an empty part for the last turn, so "rc." is refused.
  while (true) {
    const auto dot = text.find('.');
    const auto part = text.substr(0, dot);
    if (part.empty()) return false;
    bool numeric = true;
    for (char c : part) {
      const bool digit = c >= '0' && c <= '9';
      if (!digit && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '-') return false;
      numeric = numeric && digit;
    }
    // "0" passes and "01" does not, while "0a" passes because it is not numeric. Build parts may
    // have leading zeros.
    if (pre && numeric && part.size() > 1 && part.front() == '0') return false;
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

std::optional<shell::Version> version_of(std::string_view text) {
  // Removed before the length check, so the limit applies to the version without its "v".
  if (text.starts_with('v')) text.remove_prefix(1);
  if (text.size() > MAX_VERSION_BYTES) return std::nullopt;
  auto version = shell::parse_version(text);
  if (!version) return std::nullopt;
  if (!version->pre.empty() && !plain_identifiers(version->pre, true)) return std::nullopt;
  if (!version->build.empty() && !plain_identifiers(version->build, false)) return std::nullopt;
  return version;
}

// The version as the signature's comment names it: without a leading "v".
std::string_view bare(std::string_view version) {
  if (version.starts_with('v')) version.remove_prefix(1);
  return version;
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
  // The conversion stops at the first character that is no digit, so the end must be checked too:
  // "1a" would otherwise count as 1.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return {};
  return value;
}

// Pre-release precedence: numeric identifiers by value and below alphanumeric ones, others by
// bytes, and a shorter list first when it is a prefix of the other.
int compare_pre(std::string_view a, std::string_view b) {
  // An empty text means a full release, which ranks above its own pre-releases: 1.2.3 is newer
  // than 1.2.3-rc.1.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  const auto left = split_dots(a), right = split_dots(b);
  for (std::size_t i = 0; i < std::min(left.size(), right.size()); ++i) {
    const auto x = number_of(left[i]), y = number_of(right[i]);
    // Numbers compare by value: for "rc.2" against "rc.10" the first parts are equal and 2 is
    // below 10, whereas a comparison by bytes would put "10" first.
    if (x && y && *x != *y) return *x < *y ? -1 : 1;
    if (x.has_value() != y.has_value()) return x ? -1 : 1;
    if (!x && left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
  }
  if (left.size() == right.size()) return 0;
  return left.size() < right.size() ? -1 : 1;
}

std::string text_member(const nlohmann::json& object, const char* name) {
  // A missing member and one of another type both give an empty text, so callers test only for
  // emptiness or a prefix.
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

bool comment_names_version(std::string_view comment, std::string_view version) {
  const std::string_view wanted = bare(version);
  // An empty text would be found at every position of a name, so it names nothing.
  if (wanted.empty()) return false;
  while (!comment.empty()) {
    const auto start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    const auto end = comment.find_first_of(" \t");
    const std::string_view field = comment.substr(0, end);
    // Without a further separator the field is the last one, and removing everything ends the
    // loop.
    comment.remove_prefix(end == std::string_view::npos ? comment.size() : end);
    if (field.starts_with("version:") && bare(field.substr(8)) == wanted) return true;
    if (!field.starts_with("file:")) continue;
    // "file:{name}-{version}", or the same followed by an extension that begins with a letter.
    std::string_view name = field.substr(5);
    // Every occurrence is tried because the name itself may contain the version: in
    // "file:1.2.3-1.2.3" the one at position 0 has nothing before it, and the one after the "-"
    // matches.
    for (auto at = name.find(wanted); at != std::string_view::npos;
         at = name.find(wanted, at + 1)) {
      // Without this separator "file:nusk-11.2.3" would name 1.2.3.
      if (at == 0 || (name[at - 1] != '-' && name[at - 1] != '_' && name[at - 1] != 'v')) {
        continue;
      }
      const std::string_view after = name.substr(at + wanted.size());
      if (after.empty()) return true;
      if (after.size() > 1 && after[0] == '.' &&
          ((after[1] >= 'a' && after[1] <= 'z') || (after[1] >= 'A' && after[1] <= 'Z'))) {
        return true;
      }
    }
  }
  return false;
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
  // A missing version arrives here as an empty text and ends in the same error as a malformed one.
  if (!newer) {
    return std::unexpected(
        "The update manifest's version is not a plain semantic version (such as 1.2.3): it is "
        "not shown");
  }
  // Decided before the platforms are looked at, so a manifest that is not newer gives no update
  // and no error even when it lacks an entry for this platform.
  if (*newer <= 0) return std::nullopt;
  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) {
    return std::unexpected(std::string("The update manifest has no platforms"));
  }
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object()) {
    return std::unexpected("The update manifest has no entry for " + std::string(platform));
  }
  // The values follow the field order of the struct. The date and the notes may stay empty; the
  // address and the signature are checked below.
  Update update{version, text_member(manifest, "pub_date"), text_member(manifest, "notes"),
                text_member(*entry, "url"), text_member(*entry, "signature")};
  // The comparison is exact, so an empty address and an upper-case scheme are refused too.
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
