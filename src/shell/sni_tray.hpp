// The tray as a StatusNotifierItem: an object of our own on the session bus, registered with
// the desktop's StatusNotifierWatcher, with its menu exported over the dbusmenu protocol. This
// is what current desktops show; the item reports a left click (Activate), which the
// indicator libraries do not. The item follows the watcher's name: a watcher that starts after
// the program, or starts again (as panels do), gets the item registered again.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/app_handle.hpp"

namespace nusk::shell {

struct SniCallbacks {
  std::function<void()> activate;            // primary click
  std::function<void()> secondary_activate;  // middle click
  std::function<void(const std::string& item_id)> menu;
  // A watcher took the item (true), or the watcher went away (false).
  std::function<void(bool hosted)> hosted;
};

class SniTray;
struct SniTrayDeleter {
  void operator()(SniTray* tray) const;
};
using SniTrayPtr = std::unique_ptr<SniTray, SniTrayDeleter>;

// Puts the item on the session bus of the current GLib main context's thread and registers it
// with the StatusNotifierWatcher whenever one owns its name, now or later. Null when no session
// bus is configured (DBUS_SESSION_BUS_ADDRESS unset) or it cannot be reached: the caller then
// falls back to another tray, as it does while sni_hosted is false. The callbacks run on the
// main context.
SniTrayPtr register_sni_tray(const std::string& tooltip, const std::vector<TrayMenuItem>& items,
                             SniCallbacks callbacks);

// Whether a watcher owns its name as far as the item knows (at registration, then as the bus
// tells of changes).
bool sni_hosted(const SniTray& tray);

// The bus name the item owns ("org.kde.StatusNotifierItem-<pid>-<n>").
std::string sni_bus_name(const SniTray& tray);

}  // namespace nusk::shell
