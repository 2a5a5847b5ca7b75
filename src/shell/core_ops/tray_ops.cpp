// plugin:tray — tray icons of the page's own, beside the program's tray: each a
// StatusNotifierItem of its own with a tooltip, a title, an icon (an image resource), a menu (a
// menu resource, exported whole with its submenus and item icons within the popup's bounds: an
// item's activation sends the menu event, and later changes to the menu reach the exported
// one) and a visibility. A click on the icon sends TRAY_EVENT. The template icons of macOS change
// nothing here, and the folder for icon files is not needed (the pixels go over the bus): both are
// accepted.
#include <nlohmann/json.hpp>

#include <expected>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "shell/call.hpp"
#include "shell/core_ops/core_ops.hpp"
#include "shell/core_ops/core_state.hpp"
#include "shell/core_ops/image.hpp"
#include "shell/core_ops/menu.hpp"
#include "shell/sni_tray.hpp"

namespace nusk::shell {

inline constexpr const char* TRAY_EVENT = "tray-icon-event";

struct TrayIcon;

namespace {

// The page's icons that exist, so that a changed menu reaches each one showing it.
std::set<TrayIcon*>& live_trays() {
  static std::set<TrayIcon*> trays;  // main thread only
  return trays;
}

}  // namespace

struct TrayIcon {
  TrayIcon() { live_trays().insert(this); }
  ~TrayIcon() { live_trays().erase(this); }
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  std::string id;
  AppHandle app;
  SniTrayPtr item;
  std::shared_ptr<MenuNode> menu;
  std::shared_ptr<Image> icon;
};

namespace {

// Only the page's own icons by id (the program's tray is not among them).
std::map<std::string, std::uint32_t>& tray_ids() {
  static std::map<std::string, std::uint32_t> ids;  // main thread only
  return ids;
}

std::shared_ptr<TrayIcon> tray_arg(CoreCall& op) { return held<TrayIcon>(op, "tray icon"); }

// Menu icons go over the bus no larger than a menu draws them.
constexpr std::uint32_t MENU_ICON_SIDE = 16;

// Adds the items of `container` as the tray exports them to `out`, within the popup's bounds
// (false past them): `left` is how many more items may be made.
bool export_items(const MenuNode& container, const AppHandle& app, std::size_t depth,
                  std::size_t& left, std::vector<SniMenuItem>& out) {
  using Kind = MenuNode::Kind;
  for (const auto& child : container.items) {
    if (depth + 1 > MAX_MENU_DEPTH || left == 0) return false;
    --left;
    SniMenuItem item;
    item.id = child->id;
    item.label = item_label(*child);
    item.enabled = child->enabled;
    item.checked = child->checked;
    if (child->kind == Kind::Predefined && child->predefined == "Separator") {
      item.kind = SniMenuItem::Kind::Separator;
    } else if (child->kind == Kind::Submenu) {
      item.kind = SniMenuItem::Kind::Submenu;
      if (!export_items(*child, app, depth + 1, left, item.children)) return false;
    } else {
      item.kind = child->kind == Kind::Check ? SniMenuItem::Kind::Check : SniMenuItem::Kind::Item;
      if (child->kind == Kind::Icon && child->icon) {
        item.icon_png = image_png(image_fitted(*child->icon, MENU_ICON_SIDE));
      }
      // A check item turns over on a click, as it does in a popup.
      item.activated = [app, node = std::weak_ptr<MenuNode>(child), id = child->id] {
        if (auto clicked = node.lock(); clicked && clicked->kind == Kind::Check) {
          clicked->checked = !clicked->checked;
          menus_changed();
        }
        (void)app.emit(MENU_EVENT, json_string(id));
      };
    }
    out.push_back(std::move(item));
  }
  return true;
}

// The menu as the tray exports it (nothing for none), or why it cannot be.
std::expected<std::vector<SniMenuItem>, std::string> tray_menu(const MenuNode* menu,
                                                               const AppHandle& app) {
  std::vector<SniMenuItem> items;
  std::size_t left = MAX_MENU_ITEMS;
  if (menu && !export_items(*menu, app, 0, left, items)) {
    return std::unexpected(menu_bounds_error());
  }
  return items;
}

// The menu that `key` names (null for none), or an error.
std::expected<std::shared_ptr<MenuNode>, std::string> menu_arg(CoreCall& op,
                                                               const nlohmann::json& args,
                                                               std::string_view key) {
  auto menu = optional_held<MenuNode>(op.state, args, key, "menu");
  if (menu && *menu && (*menu)->kind != MenuNode::Kind::Menu) {
    return std::unexpected("no menu with id " + std::to_string((*menu)->rid));
  }
  return menu;
}

std::expected<std::shared_ptr<Image>, std::string> icon_arg(CoreCall& op,
                                                            const nlohmann::json& args,
                                                            std::string_view key) {
  return optional_held<Image>(op.state, args, key, "image");
}

// Hosts draw tray icons small: a larger image is scaled down to this side before it is sent,
// so no property reply carries megabytes.
constexpr std::uint32_t MAX_TRAY_SIDE = 128;

void show_icon(TrayIcon& tray) {
  if (!tray.icon) return sni_set_icon(*tray.item, 0, 0, {});
  const Image icon = image_fitted(*tray.icon, MAX_TRAY_SIDE);
  sni_set_icon(*tray.item, icon.width, icon.height, icon.rgba);
}

// The id of the page's tray icon `id`, or none (one the page closed is forgotten).
std::optional<std::uint32_t> find_tray(CoreCall& op, const std::string& id) {
  auto found = tray_ids().find(id);
  if (found == tray_ids().end()) return std::nullopt;
  auto tray = op.state.get<TrayIcon>(found->second);
  if (!tray || tray->id != id) {
    tray_ids().erase(found);
    return std::nullopt;
  }
  return found->second;
}

std::uint32_t g_next_tray = 0;  // main thread only

void new_tray(CoreCall& op) {
  const nlohmann::json options = op.args.contains("options") && op.args["options"].is_object()
                                     ? op.args["options"]
                                     : nlohmann::json::object();
  auto tray = std::make_shared<TrayIcon>();
  tray->id = "nusk-tray-" + std::to_string(++g_next_tray);
  std::string tooltip, title;
  bool on_left = true;
  for (auto [key, into] : {std::pair{"id", &tray->id}, {"tooltip", &tooltip}, {"title", &title}}) {
    if (!has_arg(options, key)) continue;
    auto text = string_arg(options, key);
    if (!text) return op.refuse(text.error());
    *into = *text;
  }
  if (find_tray(op, tray->id)) return op.refuse("a tray icon with id " + tray->id + " exists");
  if (has_arg(options, "showMenuOnLeftClick")) {
    auto flag = bool_arg(options, "showMenuOnLeftClick");
    if (!flag) return op.refuse(flag.error());
    on_left = *flag;
  }
  auto menu = menu_arg(op, options, "menu");
  if (!menu) return op.refuse(menu.error());
  auto icon = icon_arg(op, options, "icon");
  if (!icon) return op.refuse(icon.error());
  tray->menu = *menu;
  tray->icon = *icon;
  tray->app = op.app;
  auto items = tray_menu(tray->menu.get(), tray->app);
  if (!items) return op.refuse(items.error());

  SniCallbacks callbacks;
  const AppHandle app = op.app;
  const std::string id = tray->id;
  auto click = [app, id](const char* button) {
    nlohmann::json event = {
        {"id", id}, {"type", "Click"}, {"button", button}, {"buttonState", "Up"}};
    (void)app.emit(TRAY_EVENT, event.dump());
  };
  callbacks.activate = [click] { click("Left"); };
  callbacks.secondary_activate = [click] { click("Middle"); };
  // The menu's items say themselves what a click does: a submenu or a separator does nothing.
  tray->item = register_sni_tray(tooltip, {}, std::move(callbacks));
  if (!tray->item) return op.refuse("the tray icon cannot be made: no session bus can be reached");
  sni_set_menu(*tray->item, *items);
  if (!title.empty()) sni_set_title(*tray->item, title);
  sni_set_menu_on_left_click(*tray->item, on_left && tray->menu);
  if (tray->icon) show_icon(*tray);
  auto rid = op.state.add(tray);
  if (!rid) return op.refuse("too many resources are open");
  tray_ids()[tray->id] = *rid;
  op.done("[" + std::to_string(*rid) + "," + json_string(tray->id) + "]");
}

// Sets one text of the icon: null (or nothing) empties it.
void set_text(CoreCall& op, std::string_view key, void (*set)(SniTray&, const std::string&)) {
  std::string text;
  if (has_arg(op.args, key)) {
    auto given = string_arg(op.args, key);
    if (!given) return op.refuse(given.error());
    text = *given;
  }
  if (auto tray = tray_arg(op)) {
    set(*tray->item, text);
    op.done();
  }
}

void set_icon(CoreCall& op) {
  auto icon = icon_arg(op, op.args, "icon");
  if (!icon) return op.refuse(icon.error());
  if (auto tray = tray_arg(op)) {
    tray->icon = *icon;
    show_icon(*tray);
    op.done();
  }
}

const CoreOp TRAY_OPS[] = {
    {"new", new_tray},
    {"get_by_id",
     [](CoreCall& op) {
       auto id = string_arg(op.args, "id");
       if (!id) return op.refuse(id.error());
       auto rid = find_tray(op, *id);
       op.done(rid ? std::to_string(*rid) : "null");
     }},
    {"remove_by_id",
     [](CoreCall& op) {
       auto id = string_arg(op.args, "id");
       if (!id) return op.refuse(id.error());
       auto rid = find_tray(op, *id);
       if (!rid) return op.refuse("no tray icon with id " + *id);
       tray_ids().erase(*id);
       op.state.close(*rid);
       op.done();
     }},
    {"set_icon", set_icon},
    {"set_icon_with_as_template", set_icon},  // the template flag is macOS's alone
    {"set_icon_as_template",
     [](CoreCall& op) {
       if (tray_arg(op)) op.done();
     }},
    {"set_menu",
     [](CoreCall& op) {
       auto menu = menu_arg(op, op.args, "menu");
       if (!menu) return op.refuse(menu.error());
       if (auto tray = tray_arg(op)) {
         auto items = tray_menu(menu->get(), tray->app);
         if (!items) return op.refuse(items.error());
         tray->menu = *menu;
         sni_set_menu(*tray->item, *items);
         op.done();
       }
     }},
    {"set_tooltip", [](CoreCall& op) { set_text(op, "tooltip", sni_set_tooltip); }},
    {"set_title", [](CoreCall& op) { set_text(op, "title", sni_set_title); }},
    {"set_visible",
     [](CoreCall& op) {
       auto visible = bool_arg(op.args, "visible");
       if (!visible) return op.refuse(visible.error());
       if (auto tray = tray_arg(op)) {
         sni_set_visible(*tray->item, *visible);
         op.done();
       }
     }},
    {"set_show_menu_on_left_click",
     [](CoreCall& op) {
       auto on_left = bool_arg(op.args, "onLeft");
       if (!on_left) return op.refuse(on_left.error());
       if (auto tray = tray_arg(op)) {
         sni_set_menu_on_left_click(*tray->item, *on_left);
         op.done();
       }
     }},
    {"set_temp_dir_path",
     [](CoreCall& op) {
       if (has_arg(op.args, "path")) {
         auto path = string_arg(op.args, "path");
         if (!path) return op.refuse(path.error());
         if (!path->starts_with('/')) return op.refuse("the folder must be an absolute path");
       }
       if (tray_arg(op)) op.done();
     }},
};

}  // namespace

std::span<const CoreOp> tray_ops() { return TRAY_OPS; }

// A change past the bounds leaves the tray's menu as it was exported last, and a window's menu
// bar as it was shown last.
void menus_changed() {
  refresh_menu_bars();
  for (TrayIcon* tray : live_trays()) {
    if (!tray->item) continue;
    if (auto items = tray_menu(tray->menu.get(), tray->app)) sni_set_menu(*tray->item, *items);
  }
}

}  // namespace nusk::shell
