/*
 * Turns a tree of MenuNode into GTK widgets and carries out what an activated item stands for.
 * Both builders make an empty shell and pass it to `filled`, from which `fill` and `build_item`
 * call each other down the tree, sharing one Build whose budget and `cut` flag stop the walk past
 * the bounds. An item that opens no submenu, separators aside, gets an Activation, which
 * `activated` reads later to tell the page or act on the window. The accelerator, label and
 * containment functions need no widget, so the page's operations can use them before a menu is
 * shown.
 */
#include "shell/core_ops/menu.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <set>

#include "shell/call.hpp"

namespace nusk::shell {

namespace {

// The predefined items: their label and what they do in the window.
enum class Action { None, Separator, Edit, Minimize, Maximize, Fullscreen, Close, Quit };

struct Predefined {
  std::string_view name;
  std::string_view label;
  Action action;
  const char* edit_command = nullptr;  // WebKit's editing command
};

// Names match exactly, case included. `create_default` names its items from this table without
// checking them, so a name changed here must change there too; an item whose name is not found is
// built as an ordinary one.
const Predefined PREDEFINED[] = {
    {"Separator", "", Action::Separator},
    {"Undo", "Undo", Action::Edit, WEBKIT_EDITING_COMMAND_UNDO},
    {"Redo", "Redo", Action::Edit, WEBKIT_EDITING_COMMAND_REDO},
    {"Cut", "Cut", Action::Edit, WEBKIT_EDITING_COMMAND_CUT},
    {"Copy", "Copy", Action::Edit, WEBKIT_EDITING_COMMAND_COPY},
    {"Paste", "Paste", Action::Edit, WEBKIT_EDITING_COMMAND_PASTE},
    {"SelectAll", "Select All", Action::Edit, WEBKIT_EDITING_COMMAND_SELECT_ALL},
    {"Minimize", "Minimize", Action::Minimize},
    {"Maximize", "Maximize", Action::Maximize},
    {"Fullscreen", "Toggle Full Screen", Action::Fullscreen},
    {"CloseWindow", "Close Window", Action::Close},
    {"Quit", "Quit", Action::Quit},
    // What only macOS's application menu does: shown, and doing nothing here.
    {"About", "About", Action::None},
    {"Hide", "Hide", Action::None},
    {"HideOthers", "Hide Others", Action::None},
    {"ShowAll", "Show All", Action::None},
    {"Services", "Services", Action::None},
};

// The pointer leads into the static table, so an Activation can keep it for as long as its widget
// lives.
const Predefined* find_predefined(std::string_view name) {
  for (const auto& item : PREDEFINED) {
    if (item.name == name) return &item;
  }
  return nullptr;
}

// What an activated item needs: the page to tell, and the window its action works on.
struct Activation {
  // A copy, while Build has a reference: the Activation outlives the build and is read on later
  // clicks.
  AppHandle app;
  std::weak_ptr<MenuNode> node;  // a check item's state follows its toggles
  std::string id;
  const Predefined* predefined = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
};

void activated(GtkMenuItem* item, gpointer data) {
  auto* a = static_cast<Activation*>(data);
  // GTK flips a check item before the handlers connected to "activate" run, so the state read here
  // is the new one. It goes into the node first, so a page that asks on receiving the event finds
  // it there.
  if (auto node = a->node.lock(); node && node->kind == MenuNode::Kind::Check) {
    node->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
    menus_changed();
  }
  // An item that is not predefined has no action here: the page is told its id. Predefined ones
  // send the page no event.
  if (!a->predefined) {
    (void)a->app.emit(MENU_EVENT, json_string(a->id));
    return;
  }
  auto* window = a->window ? GTK_WINDOW(a->window) : nullptr;
  switch (a->predefined->action) {
    case Action::Edit:
      if (a->view) {
        webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(a->view),
                                                a->predefined->edit_command);
      }
      break;
    case Action::Minimize:
      if (window) gtk_window_iconify(window);
      break;
    case Action::Maximize:
      if (window) gtk_window_maximize(window);
      break;
    case Action::Fullscreen:
      if (window) {
        GdkWindow* gdk = gtk_widget_get_window(a->window);
        if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN)) {
          gtk_window_unfullscreen(window);
        } else {
          gtk_window_fullscreen(window);
        }
      }
      break;
    case Action::Close:
      // Asks as the title bar's close button does, so a delete-event handler can still keep the
      // window open.
      if (window) gtk_window_close(window);
      break;
    case Action::Quit:
      a->app.exit(0);
      break;
    case Action::None:
    case Action::Separator:
      break;
  }
}

// What building one menu shares: the window its items act on and how many items it may still
// make (an item reached twice, through two submenus, counts twice).
struct Build {
  const AppHandle& app;
  GtkWidget* window;
  GtkWidget* view;
  GtkAccelGroup* accels;
  std::size_t left = MAX_MENU_ITEMS;
  bool cut = false;  // too deep or too many: the menu is refused
};

GtkWidget* build_item(const std::shared_ptr<MenuNode>& shared, Build& b, std::size_t depth);

// `depth` is that of `menu` itself: `filled` starts at 0, so its direct items are at 1 and those
// at 16 are the last allowed.
void fill(GtkWidget* menu, const MenuNode& node, Build& b, std::size_t depth) {
  for (const auto& child : node.items) {
    if (b.cut) return;
    if (GtkWidget* item = build_item(child, b, depth + 1)) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
  }
}

// A menu item showing `icon` (scaled to the menu's icon size) before `label`.
GtkWidget* icon_item(const Image& icon, const std::string& label) {
  GdkPixbuf* full = image_pixbuf(icon);
  GdkPixbuf* small = gdk_pixbuf_scale_simple(full, 16, 16, GDK_INTERP_BILINEAR);
  g_object_unref(full);
  GtkWidget* item = gtk_menu_item_new();
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_container_add(GTK_CONTAINER(box), gtk_image_new_from_pixbuf(small));
  g_object_unref(small);
  GtkWidget* text = gtk_accel_label_new(label.c_str());
  gtk_label_set_xalign(GTK_LABEL(text), 0);
  gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(text), item);
  gtk_box_pack_end(GTK_BOX(box), text, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(item), box);
  return item;
}

GtkWidget* build_item(const std::shared_ptr<MenuNode>& shared, Build& b, std::size_t depth) {
  const MenuNode& node = *shared;
  // With a budget of 1000, the 1000th item brings `left` to 0 and the 1001st sets `cut`.
  if (depth > MAX_MENU_DEPTH || b.left == 0) {
    b.cut = true;
    return nullptr;
  }
  --b.left;
  const Predefined* predefined =
      node.kind == MenuNode::Kind::Predefined ? find_predefined(node.predefined) : nullptr;
  if (predefined && predefined->action == Action::Separator) {
    return gtk_separator_menu_item_new();
  }
  const std::string label = item_label(node);
  GtkWidget* item = nullptr;
  if (node.kind == MenuNode::Kind::Check) {
    item = gtk_check_menu_item_new_with_label(label.c_str());
    // Setting a check item active emits "activate". The handler is connected further down, after
    // this, or building a checked item would send the page an event that no click caused.
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node.checked);
  } else if (node.kind == MenuNode::Kind::Icon && node.icon) {
    item = icon_item(*node.icon, label);
  } else {
    item = gtk_menu_item_new_with_label(label.c_str());
  }
  gtk_widget_set_sensitive(item, node.enabled);
  // The node keeps the page's wording, so it is translated at each build. The shortcut fires
  // "activate", the same signal as a click, and so reaches the same handler.
  if (!node.accelerator.empty()) {
    if (auto accel = gtk_accelerator(node.accelerator)) {
      guint key = 0;
      GdkModifierType mods{};
      gtk_accelerator_parse(accel->c_str(), &key, &mods);
      gtk_widget_add_accelerator(item, "activate", b.accels, key, mods, GTK_ACCEL_VISIBLE);
    }
  }
  // A submenu returns before a handler is connected, so opening it sends nothing to the page.
  // `depth` goes on unchanged because `fill` adds the one.
  if (node.kind == MenuNode::Kind::Submenu || node.kind == MenuNode::Kind::Menu) {
    GtkWidget* submenu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(submenu), b.accels);
    fill(submenu, node, b, depth);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
    return item;
  }
  // The closure owns the Activation: GLib calls the deleter once the handler is disconnected, at
  // the latest when the item is destroyed.
  auto* activation = new Activation{b.app, shared, node.id, predefined, b.window, b.view};
  g_signal_connect_data(
      item, "activate", G_CALLBACK(activated), activation,
      +[](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags(0));
  return item;
}

}  // namespace

std::string_view kind_name(MenuNode::Kind kind) {
  switch (kind) {
    case MenuNode::Kind::Menu:
      return "Menu";
    case MenuNode::Kind::Submenu:
      return "Submenu";
    case MenuNode::Kind::Item:
      return "MenuItem";
    case MenuNode::Kind::Check:
      return "Check";
    case MenuNode::Kind::Icon:
      return "Icon";
    case MenuNode::Kind::Predefined:
      return "Predefined";
  }
  return "MenuItem";
}

// The parts before the last must be modifiers, in upper or lower case; the last is the key.
// "CmdOrCtrl+Shift+K" adds "<Control>", then "<Shift>", then "k".
std::expected<std::string, std::string> gtk_accelerator(std::string_view accelerator) {
  static const std::pair<std::string_view, std::string_view> MODIFIERS[] = {
      {"cmdorctrl", "<Control>"}, {"commandorcontrol", "<Control>"},
      {"ctrl", "<Control>"},      {"control", "<Control>"},
      {"shift", "<Shift>"},       {"alt", "<Alt>"},
      {"option", "<Alt>"},        {"super", "<Super>"},
      {"cmd", "<Super>"},         {"command", "<Super>"},
      {"meta", "<Meta>"},
  };
  const auto invalid = [&] {
    return std::unexpected("invalid accelerator: " + std::string(accelerator));
  };
  std::string out;
  std::string_view rest = accelerator;
  while (true) {
    // The rest after "Ctrl+" is empty, and so is that of an empty accelerator: the search finds
    // nothing, `part` is empty and both are refused.
    const auto plus = rest.find('+', rest.empty() ? 0 : 1);  // "Ctrl++" names the key "+"
    const std::string_view part = rest.substr(0, plus);
    if (part.empty()) return invalid();
    if (plus == std::string_view::npos) {
      std::string key(part);
      // Longer names such as "Delete" or "F5" keep their case, since GDK's key names depend on it.
      if (key.size() == 1) {
        key = std::string(1, static_cast<char>(g_ascii_tolower(key[0])));
        if (key == "+") key = "plus";
      }
      guint keyval = 0;
      GdkModifierType mods{};
      out += key;
      gtk_accelerator_parse(out.c_str(), &keyval, &mods);
      if (keyval == 0) return invalid();
      return out;
    }
    std::string lower(part);
    for (auto& c : lower) c = static_cast<char>(g_ascii_tolower(c));
    bool known = false;
    for (const auto& [name, gtk] : MODIFIERS) {
      if (name == lower) {
        out += gtk;
        known = true;
      }
    }
    if (!known) return invalid();
    rest = rest.substr(plus + 1);
  }
}

bool is_predefined(std::string_view name) { return find_predefined(name) != nullptr; }

std::string item_label(const MenuNode& node) {
  const Predefined* predefined =
      node.kind == MenuNode::Kind::Predefined ? find_predefined(node.predefined) : nullptr;
  return predefined && node.text.empty() ? std::string(predefined->label) : node.text;
}

std::string menu_bounds_error() {
  return "the menu nests more than " + std::to_string(MAX_MENU_DEPTH) + " deep or has more than " +
         std::to_string(MAX_MENU_ITEMS) + " items";
}

// Compares addresses, not ids, since the page may give two items the same id. The container counts
// as within itself, which is what stops an item from being put directly into itself.
bool contains(const MenuNode& container, const MenuNode& node) {
  // Each node once: a menu reached through several submenus is not walked again.
  std::vector<const MenuNode*> stack{&container};
  std::set<const MenuNode*> seen;
  while (!stack.empty()) {
    const MenuNode* at = stack.back();
    stack.pop_back();
    if (at == &node) return true;
    if (!seen.insert(at).second) continue;
    for (const auto& child : at->items) stack.push_back(child.get());
  }
  return false;
}

namespace {

// Fills `shell` (a menu or a menu bar, its floating reference sunk here) with `menu`'s items,
// their accelerators in `accels`; null, with `shell` dropped, past the bounds.
GtkWidget* filled(GtkWidget* shell, GtkAccelGroup* accels, const MenuNode& menu,
                  const AppHandle& app, GtkWidget* window, GtkWidget* view) {
  g_object_ref_sink(shell);
  Build build{app, window, view, accels};
  fill(shell, menu, build, 0);
  // One item past the bounds refuses the whole menu; it is not shown with its tail missing.
  if (build.cut) {
    g_object_unref(shell);
    return nullptr;
  }
  // For a popup GTK shows the items but not the menu itself, which stays hidden until it is popped
  // up.
  gtk_widget_show_all(shell);
  return shell;
}

}  // namespace

GtkWidget* build_gtk_menu(const MenuNode& menu, AppHandle app, GtkWidget* window, GtkWidget* view) {
  GtkWidget* gtk_menu = gtk_menu_new();
  GtkAccelGroup* accels = gtk_accel_group_new();
  gtk_menu_set_accel_group(GTK_MENU(gtk_menu), accels);
  g_object_unref(accels);  // the menu holds it
  return filled(gtk_menu, accels, menu, app, window, view);
}

GtkWidget* build_gtk_menu_bar(const MenuNode& menu, AppHandle app, GtkWidget* window,
                              GtkWidget* view, GtkAccelGroup* accels) {
  return filled(gtk_menu_bar_new(), accels, menu, app, window, view);
}

}  // namespace nusk::shell
