// Menus the page builds: a menu holds items, check items, icon items, the shell's predefined
// items (separator, copy, …) and submenus, each a resource by id. A menu is shown as a GTK menu
// (a popup, or a window's menu bar) built afresh from it; activating an item sends MENU_EVENT
// with the item's id to the page.
//
// A menu shown nests at most MAX_MENU_DEPTH deep and makes at most MAX_MENU_ITEMS items in all
// (an item reached through two submenus counts twice), and an item can never be put inside
// itself, so building a menu always ends, and soon.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_handle.hpp"
#include "shell/core_ops/image.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkAccelGroup GtkAccelGroup;

namespace nusk::shell {

inline constexpr const char* MENU_EVENT = "menu-event";
inline constexpr std::size_t MAX_MENU_DEPTH = 16;
inline constexpr std::size_t MAX_MENU_ITEMS = 1000;

struct MenuNode {
  enum class Kind { Menu, Submenu, Item, Check, Icon, Predefined };
  Kind kind = Kind::Item;
  std::uint32_t rid = 0;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;                       // as the page gave it ("CmdOrCtrl+Shift+K")
  std::shared_ptr<Image> icon;                   // Icon items
  std::string predefined;                        // Predefined items: "Separator", "Copy", …
  std::vector<std::shared_ptr<MenuNode>> items;  // Menu and Submenu
};

// "Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined".
std::string_view kind_name(MenuNode::Kind kind);
// The GTK accelerator text of `accelerator` ("<Control><Shift>k"), or an error naming it.
std::expected<std::string, std::string> gtk_accelerator(std::string_view accelerator);
// Whether `name` is a predefined item the shell knows.
bool is_predefined(std::string_view name);
// Whether `node` lies within `container` (or is it).
bool contains(const MenuNode& container, const MenuNode& node);
// The label an item shows: its text, or a predefined item's own label when it has none.
std::string item_label(const MenuNode& node);
// Why a menu that nests too deeply or has too many items is not shown.
std::string menu_bounds_error();
// Main thread: call after a menu or an item changed, so that the menus the tray exports follow.
void menus_changed();

// Main thread. A GTK menu (floating reference sunk: the caller owns one) of `menu`'s items, or
// null when it nests too deeply or has too many items; `window` and `view` are what the
// window and edit items act on (either may be null).
GtkWidget* build_gtk_menu(const MenuNode& menu, AppHandle app, GtkWidget* window, GtkWidget* view);
// Main thread. The same as a menu bar, whose accelerators go into `accels` (which the caller
// gives the window, so that they work while no menu is open).
GtkWidget* build_gtk_menu_bar(const MenuNode& menu, AppHandle app, GtkWidget* window,
                              GtkWidget* view, GtkAccelGroup* accels);

// Main thread. Sets `menu` (a Menu) as the menu bar of the window `label` (`window_menu`), or of
// every window without one of its own (else), and shows it above the window's content where
// the window exists. The menu set before in that place (null for none), or the bounds' error.
std::expected<std::shared_ptr<MenuNode>, std::string> set_menu_bar(const AppHandle& app,
                                                                   const std::string& label,
                                                                   std::shared_ptr<MenuNode> menu,
                                                                   bool window_menu);
// Main thread: the menu bars shown are built again from their menus, soon (after the change
// being made is over), so that they follow what the page changed.
void refresh_menu_bars();

}  // namespace nusk::shell
