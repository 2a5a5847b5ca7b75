// plugin:menu — menus and their items as resources, changed by id, and shown as a popup in the
// calling window or as its menu bar (the window's own menu, or else the application's, above
// the page; the menu replaced is given back). The operations that set a macOS application's help
// or window menu change nothing on this system and answer null.
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <memory>

#include "shell/app.hpp"
#include "shell/call.hpp"
#include "shell/core_ops/core_ops.hpp"
#include "shell/core_ops/core_state.hpp"
#include "shell/core_ops/gtk_window.hpp"
#include "shell/core_ops/menu.hpp"

namespace nusk::shell {

namespace {

using Kind = MenuNode::Kind;

// Compares with `kind_name`, so the names read and written cannot drift apart. A kind added to the
// enum must be added to this list, or the page cannot make it.
std::expected<Kind, std::string> parse_kind(std::string_view name) {
  for (Kind kind :
       {Kind::Menu, Kind::Submenu, Kind::Item, Kind::Check, Kind::Icon, Kind::Predefined}) {
    if (kind_name(kind) == name) return kind;
  }
  return std::unexpected("unknown menu item kind: " + std::string(name));
}

// [rid, id, kind]: how an item is named to the page.
std::string item_json(const MenuNode& node) {
  return "[" + std::to_string(node.rid) + "," + json_string(node.id) + "," +
         json_string(kind_name(node.kind)) + "]";
}

bool holds_items(const MenuNode& node) {
  return node.kind == Kind::Menu || node.kind == Kind::Submenu;
}

// The menu node `key` names, or null after refusing the call.
std::shared_ptr<MenuNode> node_arg(CoreCall& op, std::string_view key = "rid") {
  return held<MenuNode>(op, "menu or menu item", key);
}

// A menu or submenu that `rid` names.
std::shared_ptr<MenuNode> container_arg(CoreCall& op) {
  auto node = node_arg(op);
  if (node && !holds_items(*node)) {
    op.refuse("menu item " + std::to_string(node->rid) + " holds no items");
    return nullptr;
  }
  return node;
}

// The items named by the array `items` of ids, checked for being put into `into`.
std::expected<std::vector<std::shared_ptr<MenuNode>>, std::string> items_arg(CoreCall& op,
                                                                             const MenuNode& into) {
  if (!op.args.contains("items") || !op.args["items"].is_array()) {
    return std::unexpected("argument `items` must be an array of menu item ids");
  }
  // Collected apart from the menu, so one bad id in the array leaves `into` as it was.
  std::vector<std::shared_ptr<MenuNode>> out;
  for (const auto& value : op.args["items"]) {
    // Checked before `get`, which would quietly narrow a fraction or a number beyond 32 bits to a
    // value that might name another item.
    if (!is_whole(value, UINT32_MAX)) {
      return std::unexpected("argument `items` must be an array of menu item ids");
    }
    auto item = op.state.get<MenuNode>(value.get<std::uint32_t>());
    if (!item) return std::unexpected("no menu item with id " + value.dump());
    if (item->kind == Kind::Menu) return std::unexpected("a menu cannot be an item of another");
    // Asks whether the target lies within the item, not the reverse. If submenu A holds B, putting
    // A into B finds B within A and is refused; otherwise the tree would have a loop, and its
    // shared pointers would keep each other alive.
    if (contains(*item, into)) return std::unexpected("a menu item cannot be put inside itself");
    out.push_back(std::move(item));
  }
  // Counts direct items alone: 990 held and 11 given make 1001 and are refused. The total over
  // nested submenus is checked when the menu is built.
  if (into.items.size() + out.size() > MAX_MENU_ITEMS) {
    return std::unexpected("a menu holds at most " + std::to_string(MAX_MENU_ITEMS) + " items");
  }
  return out;
}

// Puts the items of the call into the container at `position` (the end when none).
void put_items(CoreCall& op, std::optional<std::size_t> position) {
  auto menu = container_arg(op);
  if (!menu) return;
  auto items = items_arg(op, *menu);
  if (!items) return op.refuse(items.error());
  // No position means the end and 0 the front; a position equal to the count is also the end. The
  // given order is kept, so putting a and b at 0 before c gives a, b, c.
  const std::size_t at = position.value_or(menu->items.size());
  if (at > menu->items.size()) {
    return op.refuse("position " + std::to_string(at) + " is past the menu's " +
                     std::to_string(menu->items.size()) + " items");
  }
  menu->items.insert(menu->items.begin() + static_cast<std::ptrdiff_t>(at), items->begin(),
                     items->end());
  menus_changed();
  op.done();
}

// Reads or sets one property of an item of the kinds `accepts` allows.
template <typename F>
void with_item(CoreCall& op, bool (*accepts)(const MenuNode&), std::string_view what, F f) {
  // `f` must answer the call itself; this function answers when it refuses.
  auto node = node_arg(op);
  if (!node) return;
  if (!accepts(*node)) {
    return op.refuse(std::string(kind_name(node->kind)) + " items have no " + std::string(what));
  }
  f(*node);
}

bool has_text(const MenuNode& n) { return n.kind != Kind::Menu; }
bool is_check(const MenuNode& n) { return n.kind == Kind::Check; }
bool is_icon(const MenuNode& n) { return n.kind == Kind::Icon; }
// Predefined items are left out, so the operations that set an accelerator or the enabled state
// refuse them.
bool is_plain(const MenuNode& n) {
  return n.kind == Kind::Item || n.kind == Kind::Check || n.kind == Kind::Icon;
}
bool can_enable(const MenuNode& n) { return is_plain(n) || n.kind == Kind::Submenu; }

// Options of a new item: "id", "text", "enabled", "checked", "accelerator", "icon" (an image
// id), "item" (a predefined item's name) and "items" (of a menu or submenu).
std::expected<void, std::string> apply_options(CoreCall& op, MenuNode& node,
                                               const nlohmann::json& options) {
  // Fields are set one after another, so an error can leave `node` half changed; `new_menu`
  // therefore passes a draft that it throws away on failure. "items" is left to `new_menu` as
  // well.
  if (has_arg(options, "id")) {
    auto id = string_arg(options, "id");
    if (!id) return std::unexpected(id.error());
    node.id = *id;
  }
  if (has_arg(options, "text")) {
    auto text = string_arg(options, "text");
    if (!text) return std::unexpected(text.error());
    node.text = *text;
  }
  if (has_arg(options, "enabled")) {
    auto enabled = bool_arg(options, "enabled");
    if (!enabled) return std::unexpected(enabled.error());
    node.enabled = *enabled;
  }
  if (has_arg(options, "checked")) {
    auto checked = bool_arg(options, "checked");
    if (!checked) return std::unexpected(checked.error());
    node.checked = *checked;
  }
  if (has_arg(options, "accelerator")) {
    auto accelerator = string_arg(options, "accelerator");
    if (!accelerator) return std::unexpected(accelerator.error());
    if (auto ok = gtk_accelerator(*accelerator); !ok) return std::unexpected(ok.error());
    node.accelerator = *accelerator;
  }
  if (has_arg(options, "icon")) {
    // The item shares ownership of the image, so it keeps its icon after the page closes the
    // image's id.
    auto icon = optional_held<Image>(op.state, options, "icon", "image");
    if (!icon) return std::unexpected(icon.error());
    node.icon = *icon;
  }
  if (node.kind == Kind::Predefined) {
    auto item = string_arg(options, "item");
    if (!item) return std::unexpected(item.error());
    if (!is_predefined(*item)) return std::unexpected("unknown predefined item: " + *item);
    node.predefined = *item;
  }
  return {};
}

// Counts nodes made, not ids in use: a number is taken even when the page gives its own id, so
// gaps in "nusk-menu-1", "nusk-menu-2" are normal.
std::uint32_t g_next_id = 0;  // main thread only

// Registers the node before giving it its id. Null means that no resource could be added; the
// caller has to refuse the call, and the counter has not moved.
std::shared_ptr<MenuNode> make_node(CoreCall& op, Kind kind, std::string text = {}) {
  auto node = std::make_shared<MenuNode>();
  node->kind = kind;
  node->text = std::move(text);
  auto rid = op.state.add(node);
  if (!rid) return nullptr;
  node->rid = *rid;
  node->id = "nusk-menu-" + std::to_string(++g_next_id);
  return node;
}

void new_menu(CoreCall& op) {
  auto kind_text = string_arg(op.args, "kind");
  if (!kind_text) return op.refuse(kind_text.error());
  auto kind = parse_kind(*kind_text);
  if (!kind) return op.refuse(kind.error());
  // Options that are absent or not an object count as empty, so the defaults of MenuNode hold.
  const nlohmann::json options = op.args.contains("options") && op.args["options"].is_object()
                                     ? op.args["options"]
                                     : nlohmann::json::object();
  // Everything is checked on a draft that is no resource yet, so a call refused for its arguments
  // leaves no id behind.
  MenuNode draft;
  draft.kind = *kind;
  if (auto ok = apply_options(op, draft, options); !ok) return op.refuse(ok.error());
  std::vector<std::shared_ptr<MenuNode>> items;
  if (has_arg(options, "items")) {
    if (!holds_items(draft)) return op.refuse("only a menu or submenu holds items");
    // `items_arg` reads `items` from the call's arguments, but here they lie within the options;
    // this inner call is the same one with the options as its arguments. Refusals still go to
    // `op`.
    CoreCall inner{op.call, options, op.state, op.app, op.context};
    auto given = items_arg(inner, draft);
    if (!given) return op.refuse(given.error());
    items = std::move(*given);
  }
  auto node = make_node(op, *kind);
  if (!node) return op.refuse("too many resources are open");
  // Moving the draft in overwrites the whole node, so the rid and the generated id are saved first
  // and put back after, the page's own id winning when it is not empty. The node's address stays
  // the one that was registered.
  const std::uint32_t rid = node->rid;
  const std::string id = draft.id.empty() ? node->id : draft.id;
  *node = std::move(draft);
  node->rid = rid;
  node->id = id;
  node->items = std::move(items);
  op.done("[" + std::to_string(rid) + "," + json_string(id) + "]");
}

// A menu of the usual submenus: the application's (Quit), Edit and Window.
void create_default(CoreCall& op) {
  auto menu = make_node(op, Kind::Menu);
  if (!menu) return op.refuse("too many resources are open");
  // Names from the predefined table; they are not checked here. With the menu and its 3 submenus,
  // the 3, 7 and 4 items take 18 resources per call.
  const std::pair<std::string, std::vector<std::string>> SUBMENUS[] = {
      {op.context.product_name.empty() ? "Nusk" : op.context.product_name,
       {"About", "Separator", "Quit"}},
      {"Edit", {"Undo", "Redo", "Separator", "Cut", "Copy", "Paste", "SelectAll"}},
      {"Window", {"Minimize", "Maximize", "Separator", "CloseWindow"}},
  };
  for (const auto& [title, names] : SUBMENUS) {
    auto submenu = make_node(op, Kind::Submenu, title);
    if (!submenu) return op.refuse("too many resources are open");
    for (const auto& name : names) {
      auto item = make_node(op, Kind::Predefined);
      if (!item) return op.refuse("too many resources are open");
      item->predefined = name;
      submenu->items.push_back(item);
    }
    menu->items.push_back(submenu);
  }
  op.done("[" + std::to_string(menu->rid) + "," + json_string(menu->id) + "]");
}

void set_as(CoreCall& op, bool window_menu) {
  auto menu = node_arg(op);
  if (!menu) return;
  // Stricter than `popup`, which also takes a submenu.
  if (menu->kind != Kind::Menu) return op.refuse("only a menu can be set as a menu bar");
  auto previous = set_menu_bar(op.app, op.call.window_label, menu, window_menu);
  if (!previous) return op.refuse(previous.error());
  // Null when nothing was set in that place before or when the same menu is set again; otherwise
  // the page gets the menu replaced and can set it back later.
  op.done(*previous && *previous != menu ? item_json(**previous) : "null");
}

std::optional<std::size_t> position_arg(CoreCall& op) {
  auto position = count_arg(op.args, "position", MAX_MENU_ITEMS);
  if (!position) {
    op.refuse(position.error());
    return std::nullopt;
  }
  return static_cast<std::size_t>(*position);
}

void popup(CoreCall& op) {
  auto menu = container_arg(op);
  if (!menu) return;
  auto target = gtk_target(op);
  if (!target) return;
  GdkWindow* gdk = gtk_widget_get_window(target->widget);
  if (!gdk) return op.refuse("the window is not shown");
  // A rectangle of one pixel at the window's corner, moved to `at` or to the pointer; it stays at
  // 0, 0 when the display has no seat or pointer.
  GdkRectangle at{0, 0, 1, 1};
  if (has_arg(op.args, "at")) {
    auto x = coordinate_arg(op.args["at"], "x"), y = coordinate_arg(op.args["at"], "y");
    if (!x || !y) return op.refuse("argument `at` must hold numbers x and y");
    at.x = *x;
    at.y = *y;
  } else {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
    if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
      gdk_window_get_device_position(gdk, pointer, &at.x, &at.y, nullptr);
    }
  }
  // Built from the nodes at each popup, so it shows their state of this moment. The reference it
  // comes with is dropped after the menu closes.
  GtkWidget* shown = build_gtk_menu(*menu, op.app, target->widget, target->view);
  if (!shown) {
    return op.refuse(menu_bounds_error());
  }
  // The menu goes once it closes, after the item's activation has run.
  g_signal_connect(shown, "deactivate", G_CALLBACK(+[](GtkMenuShell* closed, gpointer) {
                     g_idle_add(
                         [](gpointer data) -> gboolean {
                           g_object_unref(data);
                           return G_SOURCE_REMOVE;
                         },
                         closed);
                   }),
                   nullptr);
  // Top left corner on top left corner: the menu opens to the right of and below the point, unless
  // GTK has to move it to fit the screen.
  gtk_menu_popup_at_rect(GTK_MENU(shown), gdk, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                         nullptr);
  // The popup call returns nothing, so the menu's visibility is the one sign of failure.
  if (!gtk_widget_get_visible(shown)) {  // no grab could be had: it closed at once
    return op.refuse("the menu could not be shown");
  }
  op.done();
}

const CoreOp MENU_OPS[] = {
    {"new", new_menu},
    {"create_default", create_default},
    {"append", [](CoreCall& op) { put_items(op, std::nullopt); }},
    {"prepend", [](CoreCall& op) { put_items(op, 0); }},
    {"insert",
     [](CoreCall& op) {
       // No value here means that `position_arg` has refused the call, while to `put_items` it
       // means the end; handed on untested, it would append after the refusal.
       if (auto position = position_arg(op)) put_items(op, *position);
     }},
    {"remove",
     [](CoreCall& op) {
       auto menu = container_arg(op);
       if (!menu) return;
       auto item = node_arg(op, "item");
       if (!item) return;
       // Found by address, and the first place alone is cleared when the item is in the menu
       // twice. The item stays a resource and can be added again.
       auto found = std::find(menu->items.begin(), menu->items.end(), item);
       if (found == menu->items.end()) return op.refuse("the item is not in this menu");
       menu->items.erase(found);
       menus_changed();
       op.done();
     }},
    {"remove_at",
     [](CoreCall& op) {
       auto menu = container_arg(op);
       if (!menu) return;
       auto position = position_arg(op);
       if (!position) return;
       if (*position >= menu->items.size()) return op.done();  // nothing there
       // Held here because erasing drops the menu's share, and the answer still names the item.
       auto removed = menu->items[*position];
       menu->items.erase(menu->items.begin() + static_cast<std::ptrdiff_t>(*position));
       menus_changed();
       op.done(item_json(*removed));
     }},
    {"items",
     [](CoreCall& op) {
       auto menu = container_arg(op);
       if (!menu) return;
       std::string out = "[";
       // A comma goes before each item but the first: while `out` is just "[" its size is 1. An
       // empty menu gives "[]".
       for (const auto& item : menu->items) out += (out.size() > 1 ? "," : "") + item_json(*item);
       op.done(out + "]");
     }},
    {"get",
     [](CoreCall& op) {
       auto menu = container_arg(op);
       if (!menu) return;
       auto id = string_arg(op.args, "id");
       if (!id) return op.refuse(id.error());
       // Looks at direct items, not into submenus; the first wins when ids repeat.
       for (const auto& item : menu->items) {
         if (item->id == *id) return op.done(item_json(*item));
       }
       op.done();
     }},
    {"popup", popup},
    {"set_as_app_menu", [](CoreCall& op) { set_as(op, false); }},
    {"set_as_window_menu", [](CoreCall& op) { set_as(op, true); }},
    {"set_as_help_menu_for_nsapp", [](CoreCall& op) { op.done(); }},
    {"set_as_windows_menu_for_nsapp", [](CoreCall& op) { op.done(); }},
    {"text",
     [](CoreCall& op) {
       with_item(op, has_text, "text", [&](MenuNode& n) { op.done(json_string(n.text)); });
     }},
    {"set_text",
     [](CoreCall& op) {
       auto text = string_arg(op.args, "text");
       if (!text) return op.refuse(text.error());
       with_item(op, has_text, "text", [&](MenuNode& n) {
         // An empty text gives a predefined item its own label back.
         n.text = *text;
         menus_changed();
         op.done();
       });
     }},
    {"is_enabled",
     [](CoreCall& op) {
       with_item(op, can_enable, "enabled state",
                 [&](MenuNode& n) { op.done(n.enabled ? "true" : "false"); });
     }},
    {"set_enabled",
     [](CoreCall& op) {
       auto enabled = bool_arg(op.args, "enabled");
       if (!enabled) return op.refuse(enabled.error());
       with_item(op, can_enable, "enabled state", [&](MenuNode& n) {
         n.enabled = *enabled;
         menus_changed();
         op.done();
       });
     }},
    {"is_checked",
     [](CoreCall& op) {
       // Also current after the user's clicks, which `activated` writes to the node.
       with_item(op, is_check, "checked state",
                 [&](MenuNode& n) { op.done(n.checked ? "true" : "false"); });
     }},
    {"set_checked",
     [](CoreCall& op) {
       auto checked = bool_arg(op.args, "checked");
       if (!checked) return op.refuse(checked.error());
       with_item(op, is_check, "checked state", [&](MenuNode& n) {
         n.checked = *checked;
         menus_changed();
         op.done();
       });
     }},
    {"set_accelerator",
     [](CoreCall& op) {
       // Stays empty when the page gives null, and `build_item` adds no shortcut for an empty
       // text.
       std::string accelerator;
       if (has_arg(op.args, "accelerator")) {  // null takes the accelerator away
         auto given = string_arg(op.args, "accelerator");
         if (!given) return op.refuse(given.error());
         if (auto ok = gtk_accelerator(*given); !ok) return op.refuse(ok.error());
         accelerator = *given;
       }
       with_item(op, is_plain, "accelerator", [&](MenuNode& n) {
         n.accelerator = accelerator;
         menus_changed();
         op.done();
       });
     }},
    {"set_icon",
     [](CoreCall& op) {
       auto icon = optional_held<Image>(op.state, op.args, "icon", "image");  // null: none
       if (!icon) return op.refuse(icon.error());
       with_item(op, is_icon, "icon", [&](MenuNode& n) {
         n.icon = *icon;
         menus_changed();
         op.done();
       });
     }},
};

}  // namespace

std::span<const CoreOp> menu_ops() { return MENU_OPS; }

}  // namespace nusk::shell
