// The update manifest in its common JSON form: "version", "notes", "pub_date" and "platforms",
// which maps a platform name to the "url" and "signature" of its artefact.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nusk::updater {

// The platform name this build's artefacts carry in a manifest.
inline constexpr std::string_view PLATFORM = "linux-x86_64";

// What a manifest offers for one platform.
struct Update {
  std::string version;
  std::string date;   // "pub_date" as given, or empty
  std::string notes;  // empty when none
  std::string url;    // https only
  std::string signature;
};

// -1, 0 or 1 as `a` is older than, the same as or newer than `b` (semantic-version precedence,
// build metadata ignored); none when either is not a version ("v" before one is allowed).
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// The update that the answer (`status`, `body`) offers over `current` for `platform`: none for
// a 204 answer or a version that is not newer. Every fault is a text: another status, a body
// that is not a manifest, no entry for the platform, an entry without an https address or a
// signature.
std::expected<std::optional<Update>, std::string> read_manifest(long status, std::string_view body,
                                                                std::string_view current,
                                                                std::string_view platform);

}  // namespace nusk::updater
