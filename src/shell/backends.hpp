// The two backends. The GTK one needs a display; the headless one runs everything but windows
// and the tray, and ends on SIGINT or SIGTERM with status 0.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shell/app.hpp"

namespace nusk::shell {

// Sees every event the headless backend delivers (name, payload JSON text); for tests.
using EventSink = std::function<void(const std::string& name, const std::string& payload)>;

std::shared_ptr<RunnableBackend> make_headless_backend(EventSink sink = {});

// The GTK3 + WebKitGTK backend, or null when no display can be opened. Call on the main thread.
// With `automation`, the first window's view is offered to WebDriver sessions (test mode only).
std::shared_ptr<RunnableBackend> make_gtk_backend(bool automation = false);

// For tests of the GTK backend: activates the tray menu item `id` as a click would, on the main
// thread. False when `backend` is not a GTK backend or has no such item.
bool activate_tray_item(Backend& backend, const std::string& id);

}  // namespace nusk::shell
