// The update manifest in its common JSON form: "version", "notes", "pub_date" and "platforms",
// which maps a platform name to the "url" and "signature" of its artefact.
#pragma once

#include <cstddef>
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

// The longest version text taken.
inline constexpr std::size_t MAX_VERSION_BYTES = 64;

// -1, 0 or 1 as `a` is older than, the same as or newer than `b` (semantic-version precedence,
// build metadata ignored); none when either is not a plain semantic version ("v" before one is
// allowed): three numbers without leading zeros, then optional pre-release and build parts of
// ASCII letters, digits, "-" and ".", at most MAX_VERSION_BYTES in all. So no control,
// bidirectional or other invisible character is ever taken for part of a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// True when a signature's trusted comment names `version` (a leading "v" ignored on both sides):
// one of its fields (separated by spaces or tabs) is "version:{version}", or "file:{name}" where
// the name ends in "-", "_" or "v" and the version, optionally followed by an extension that
// begins with a letter ("file:nusk-1.2.3", "file:nusk-1.2.3.AppImage"). "file:nusk-1.2.30" or
// "file:nusk-1.2.3-rc.1" does not name 1.2.3.
bool comment_names_version(std::string_view comment, std::string_view version);

// The update that the answer (`status`, `body`) offers over `current` for `platform`: none for
// a 204 answer or a version that is not newer. Every fault is a text: another status, a body
// that is not a manifest, a version that is not a plain semantic version (never repeated in the
// text), no entry for the platform, an entry without an https address or a signature.
std::expected<std::optional<Update>, std::string> read_manifest(long status, std::string_view body,
                                                                std::string_view current,
                                                                std::string_view platform);

}  // namespace nusk::updater
