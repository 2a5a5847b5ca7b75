// The drag-out plugin: "start_drag" starts a drag of files from the calling window, as a
// text/uri-list, with an optional icon as its image, and answers once the drop ends:
// {"result": "dropped"} or {"result": "cancelled"}.
//
// Arguments: {"item": [path, ...], "image": path or null}. Which files may leave the window is
// the program's to say (`DragPolicy`): each path is judged there and refused whole, before any
// drag starts, with the policy's text. At most MAX_DRAG_FILES files; one drag at a time, and
// only while a mouse button is pressed (a drag no press began would end at the next click
// anywhere). The icon is held to the bounds of the page's images before it is decoded.
// Main thread (the plugin handler runs there).
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include "shell/app.hpp"

namespace nusk::shell {

inline constexpr std::size_t MAX_DRAG_FILES = 1000;

struct DragPolicy {
  // The absolute path to hand out for `path`, or why it may not leave.
  std::function<std::expected<std::string, std::string>(const std::string& path)> file;
  // The bytes of the icon image at `path` (bounded by the policy), or why not.
  std::function<std::expected<std::string, std::string>(const std::string& path)> icon;
};

PluginHandler drag_plugin(DragPolicy policy);

// The label a backend's window carries on its GTK window, for the plugins that act on it.
inline constexpr const char* WINDOW_LABEL_KEY = "nusk-window-label";

}  // namespace nusk::shell
