// The tray as a StatusNotifierItem: an object of our own on the session bus, registered with
// the desktop's StatusNotifierWatcher, with its menu exported over the dbusmenu protocol. This
// is what current desktops show; the item reports a left click (Activate), which the
// indicator libraries do not. The item follows the watcher's name: a watcher that starts after
// the program, or starts again (as panels do), gets the item registered again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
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

// One entry of an exported menu: a submenu carries its children, a check item its state.
struct SniMenuItem {
  enum class Kind { Item, Check, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;  // what SniCallbacks::menu is told when no `activated` is given
  std::string label;
  bool enabled = true;
  bool checked = false;
  std::vector<SniMenuItem> children;
  std::function<void()> activated;  // runs on a click in place of SniCallbacks::menu
  std::string icon_png;             // an icon before the label: the bytes of a PNG file
};

// Plain items, as the program's own tray has them.
std::vector<SniMenuItem> sni_menu_items(const std::vector<TrayMenuItem>& items);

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

// Changes of a registered item, told to the host by the item's signals. Main thread.
void sni_set_tooltip(SniTray& tray, const std::string& tooltip);
void sni_set_title(SniTray& tray, const std::string& title);
// Hidden items are "Passive": hosts leave them out.
void sni_set_visible(SniTray& tray, bool visible);
// Whether a host opens the menu on a primary click (instead of calling Activate).
void sni_set_menu_on_left_click(SniTray& tray, bool on_left);
// The icon's own pixels (RGBA, `width` by `height`); empty pixels go back to the icon name.
void sni_set_icon(SniTray& tray, std::uint32_t width, std::uint32_t height, std::string_view rgba);
// Puts `items` in the exported menu. Where only labels, enabled or checked states differ from
// what it shows, those items change in place (ItemsPropertiesUpdated); any other change
// replaces the menu (LayoutUpdated).
void sni_set_menu(SniTray& tray, const std::vector<SniMenuItem>& items);

// The item's object path: "/StatusNotifierItem" for the first item, numbered for others.
std::string sni_object_path(const SniTray& tray);

}  // namespace nusk::shell
