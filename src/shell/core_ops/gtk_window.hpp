// What the window and webview operations share: the calling window's GTK objects and the
// JSON forms of positions, sizes and monitors. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "shell/core_ops/core_ops.hpp"

namespace nusk::shell {

struct GtkTarget {
  GtkWidget* widget;
  GtkWindow* window;
  GtkWidget* view;
  bool devtools;
};

// The calling window, or none after refusing the call with "window not found: LABEL".
std::optional<GtkTarget> gtk_target(CoreCall& op);

std::string position_json(int x, int y);
std::string size_json(int width, int height);
// {"name", "size", "position", "workArea": {"position", "size"}, "scaleFactor"}; "null" for none.
std::string monitor_json(GdkMonitor* monitor);

}  // namespace nusk::shell
