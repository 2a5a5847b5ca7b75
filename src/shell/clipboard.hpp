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
// The clipboard's owner did not hand its content over in time.
inline constexpr const char* CLIPBOARD_HELD =
    "The native clipboard is not accessible due to being held by another party.";
// The owner offers text but it could not be converted to UTF-8.
inline constexpr const char* CLIPBOARD_NOT_CONVERTED =
    "The image or the text that was about the be transferred to/from the clipboard could not be "
    "converted to the appropriate format.";
inline constexpr const char* CLIPBOARD_ERROR =
    "Unknown error while interacting with the clipboard: ";

using ClipboardReader = std::function<std::expected<std::string, std::string>()>;

// Installs `reader` for the process; an empty one restores "not supported".
void set_clipboard_reader(ClipboardReader reader);

// The clipboard's text, or one of the texts above. Any thread.
std::expected<std::string, std::string> clipboard_text();

// The GTK backend's reader: the CLIPBOARD selection's text, read on the main thread (a call
// from another thread waits for it, a few seconds at most, then CLIPBOARD_HELD). No text:
// CLIPBOARD_EMPTY; text offered that could not be converted: CLIPBOARD_NOT_CONVERTED.
std::expected<std::string, std::string> gtk_clipboard_text();

}  // namespace nusk::shell
