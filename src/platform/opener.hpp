// Opening an address in the default browser: the system's opener started with an argument
// vector (never through a shell). Tests install their own opener.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace nusk::shell {
struct Call;
struct Admitted;
struct Scope;
}  // namespace nusk::shell

namespace nusk::platform {

using UrlOpener = std::function<std::expected<void, std::string>(const std::string& url)>;

// Opens `url` with the installed opener (by default "xdg-open", not waited for).
std::expected<void, std::string> open_url(const std::string& url);

// Opens the folder `path` in the file manager. Only an existing folder is handed to the opener,
// by its canonical path: never a file, which the opener would open or run. The error is the
// system's text ("No such file or directory", "Not a directory") or the opener's.
std::expected<void, std::string> open_folder(const std::filesystem::path& path);

// Shows `path` (anything that exists, a link too) in the file manager: the folder that holds
// it is opened, nothing selected. The error is the system's text or the opener's.
std::expected<void, std::string> reveal_in_folder(const std::filesystem::path& path);

// Opens `url` in a small window of the default browser (platform/browser.hpp), else through
// "xdg-open"; with an installed opener, hands it the address instead.
std::expected<void, std::string> open_in_browser_window(const std::string& url);

// Installs `opener` for the process; an empty one restores the default.
void set_url_opener(UrlOpener opener);

// True when `url` matches one of the scope's allowed {"url": pattern} values and none of its
// denied ones ("*" stands for any remainder).
bool url_in_scope(const std::string& url, const shell::Scope& scope);

// The opener plugin's operations: `open_url` for an address its scope allows (else refused
// with "Not allowed to open url " and the address), `reveal_item_in_dir` for a path.
void opener_plugin(shell::Call& call, const shell::Admitted& admitted);

// The loopback server's connect page with `query` ("close=1&stop=1").
std::string connect_page_url(const std::string& query);

// `text` with every byte outside letters, digits and "-._~," percent-encoded.
std::string url_query_escape(const std::string& text);

}  // namespace nusk::platform
