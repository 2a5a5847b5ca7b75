// The tray as a StatusNotifierItem: an object of our own on the session bus, registered with
// the desktop's StatusNotifierWatcher, with its menu exported over the dbusmenu protocol. This
// is what current desktops show; the item reports a left click (Activate), which the
// indicator libraries do not.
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
};

class SniTray;
struct SniTrayDeleter {
  void operator()(SniTray* tray) const;
};
using SniTrayPtr = std::unique_ptr<SniTray, SniTrayDeleter>;

// Registers the item on the session bus of the current GLib main context's thread. Null when
// no session bus is configured (DBUS_SESSION_BUS_ADDRESS unset), it cannot be reached, or no
// StatusNotifierWatcher owns its name there: the caller then falls back to another tray.
// The callbacks run on the main context.
SniTrayPtr register_sni_tray(const std::string& tooltip, const std::vector<TrayMenuItem>& items,
                             SniCallbacks callbacks);

// The bus name the item owns ("org.kde.StatusNotifierItem-<pid>-<n>").
std::string sni_bus_name(const SniTray& tray);

}  // namespace nusk::shell
