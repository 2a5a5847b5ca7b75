// The updater's operations for the page: "check", "download", "install" and
// "download_and_install". Each runs off the main thread and answers its call when done:
//   check                 -> null (no update) or {version, current_version, date, notes, url}
//   download              -> {version, size}: the update found by the last check, verified
//   install               -> null: the last verified download replaces the executable
//   download_and_install  -> null: both
//   cancel                -> null: the running check or download ends, refused as cancelled
// A download reports its progress to the page as PROGRESS_EVENT {received, total (or null)}; a
// verified download is written beside the program at once and kept out of memory until it is
// installed. One operation runs at a time; another meanwhile is refused (cancel excepted).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace nusk::updater {

class Updater;

inline constexpr std::string_view PROGRESS_EVENT = "nusk://update-progress";

shell::PluginHandler updater_plugin(std::shared_ptr<const Updater> updater);

// The program's updater plugin: the endpoint of the process's Endpoints, the context's key and
// version, the program's own file, and, when `token` is not empty, the request header
// "Authorization: Bearer <token>", fixed for the run. In `test_mode` the key and a file of
// trusted certificates may come from NUSK_TEST_UPDATE_PUBKEY and NUSK_TEST_UPDATE_CA. Fails
// when the token cannot be sent as a header value.
std::expected<shell::Plugin, std::string> program_updater(const std::string& token, bool test_mode);

}  // namespace nusk::updater
