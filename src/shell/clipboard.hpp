// The system clipboard's text. The GTK backend installs its reader when it starts; without one
// (the headless backend, tests) the clipboard is not supported on this system.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace nusk::shell {

inline constexpr const char* CLIPBOARD_EMPTY =
    "The clipboard contents were not available in the requested format or the clipboard is "
    "empty.";
inline constexpr const char* CLIPBOARD_NOT_SUPPORTED =
    "The selected clipboard is not supported with the current system configuration.";
inline constexpr const char* CLIPBOARD_ERROR =
    "Unknown error while interacting with the clipboard: ";

using ClipboardReader = std::function<std::expected<std::string, std::string>()>;

// Installs `reader` for the process; an empty one restores "not supported".
void set_clipboard_reader(ClipboardReader reader);

// The clipboard's text, or one of the texts above. Any thread.
std::expected<std::string, std::string> clipboard_text();

// The GTK backend's reader: the CLIPBOARD selection's text, read on the main thread (a call
// from another thread waits for it, a few seconds at most). No text: CLIPBOARD_EMPTY.
std::expected<std::string, std::string> gtk_clipboard_text();

}  // namespace nusk::shell
