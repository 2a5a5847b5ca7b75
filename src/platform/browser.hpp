// The user's default web browser, and an address opened in a small window of it.
//
// The browser is the desktop entry that `xdg-settings get default-web-browser` names (for
// example "firefox.desktop"), found below "applications" of $XDG_DATA_HOME, then of each folder
// of $XDG_DATA_DIRS; its program and arguments are the entry's Exec line with the field codes
// expanded. A browser of the Chromium family (its program's path, lower-cased, holds "chrome",
// "chromium", "msedge", "brave", "vivaldi" or "opera", tested in that order; see
// starts_chromium_family) is handed "--new-window", "--window-size=520,480" and
// "--window-position=200,200" before the address (before Flatpak's "@@u" that leads it);
// any other is handed the address alone. When no browser is found or it cannot be started, the
// address goes to "xdg-open". Every program is started with an argument vector, never through
// a shell, and not waited for. Each step that finds nothing ends the lookup with nothing: this
// is best effort, and no failure of it is reported as an error of the caller.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nusk::platform {

// Where the lookup searches: the program search path for "xdg-settings", "xdg-open" and a
// browser named without a folder, and the data folders that hold desktop entries.
struct BrowserLookup {
  std::string search_path;                       // as $PATH: folders separated by ':'
  std::filesystem::path data_home;               // $XDG_DATA_HOME, or ~/.local/share
  std::vector<std::filesystem::path> data_dirs;  // $XDG_DATA_DIRS, or /usr/local/share:/usr/share
};

// The lookup of this process's environment (an unset or empty variable takes its default).
BrowserLookup browser_lookup_from_environment();

// The words of a desktop entry's Exec value (its string escapes such as "\s" already undone):
// split at spaces, double-quoted arguments taken whole (a backslash in them escaping '"', '`',
// '$' and '\'). Fails on an unterminated quote and on an empty value. Field codes are left as
// they stand.
std::expected<std::vector<std::string>, std::string> split_exec(std::string_view exec);

// The Exec words with their field codes expanded for opening `url`: "%u" and "%U" (and "%f",
// "%F", since a browser reads an address there too) become the address, once; "%%" a '%', "%c"
// the entry's name, "%k" the entry file's path, a word "%i" the two words "--icon" and the icon
// (nothing without one); the obsolete and unknown codes stand for nothing, and a word left
// empty by them goes. When no word takes the address, it is appended. `window_arguments` go
// just before the word that holds the address, or before the "@@u"/"@@" word that opens
// Flatpak's forwarded files just before it (so they reach the browser as options).
std::vector<std::string> expand_exec(const std::vector<std::string>& words, const std::string& url,
                                     const std::vector<std::string>& window_arguments,
                                     const std::string& name, const std::string& icon,
                                     const std::string& entry_path);

// True when the lower-cased `program` holds one of the Chromium family's markers.
bool is_chromium_family(std::string_view program);

// True when the Exec words start a browser of the Chromium family: the markers are tested on
// the program as named, as found on `search_path` and with its links resolved (a
// "microsoft-edge-stable" that leads into ".../msedge/"), and, when the program is "env" or
// "flatpak run", on the program that those start (after env's options and variables; flatpak's
// application id and its "--command").
bool starts_chromium_family(const std::vector<std::string>& words, const std::string& search_path);

// The argument vector that opens `url` in the default browser, program first, or nothing when
// no default browser can be found (xdg-settings missing or silent, no such entry, no Exec).
std::optional<std::vector<std::string>> default_browser_command(const BrowserLookup& lookup,
                                                                const std::string& url);

// Opens `url` in a window of the default browser, else through "xdg-open". Answers the
// argument vector that was started, or the error of the last attempt.
std::expected<std::vector<std::string>, std::string> launch_browser_window(
    const BrowserLookup& lookup, const std::string& url);

}  // namespace nusk::platform
