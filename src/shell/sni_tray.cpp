/*
 * Exports a tray icon on the session bus as a StatusNotifierItem with a dbusmenu menu, and asks
 * the watcher to show it. Registration goes in a fixed order: the object, the bus name, the menu,
 * and last the watch on the watcher's name, whose callback sends the request. If a step before the
 * menu fails, the result is null and the destructor undoes what was done. Later changes are stored
 * in the SniTray and announced by a signal where the interface has one, and hosts read the values
 * back through ITEM_VTABLE. GLib callbacks hold the item's bare address, so the destructor has to
 * withdraw them.
 */
#include "shell/sni_tray.hpp"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace nusk::shell {

namespace {

constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* MENU_PATH = "/MenuBar";
// Limits each blocking call to the bus as well as the registration request, so a silent bus delays
// one such call by two seconds at most.
constexpr int BUS_TIMEOUT_MS = 2000;

// The properties declared here are answered by SniTray::property and the methods by SniTray::call.
// A property added here needs a branch there, or reading it gives an error reply.
constexpr const char* ITEM_XML = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// Numbers the items of this process, so that two of them do not ask for the same bus name.
std::atomic<int> g_item_count{0};

}  // namespace

// The state of one item. Its address is the user data of the bus object, the watch and the menu
// signals, so it must stay in place while they exist. A null, zero or empty handle means that the
// step was not reached, which is what the destructor tests.
class SniTray {
 public:
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint object_id = 0;
  // Stays empty until the bus has granted the name, so the destructor does not release a name that
  // was refused.
  std::string name;
  std::string path = ITEM_PATH;  // the item's object; a second item's is numbered
  std::string menu_path = MENU_PATH;
  std::string tooltip;
  std::string title;
  std::string status = "Active";
  bool item_is_menu = false;
  std::vector<std::uint8_t> pixmap;  // ARGB, 8 bits a channel, network order
  int pixmap_width = 0, pixmap_height = 0;
  SniCallbacks callbacks;
  DbusmenuServer* menu_server = nullptr;
  // A reference of the item's own, beside the server's: the next menu is compared with this tree.
  DbusmenuMenuitem* menu_root = nullptr;
  guint watch_id = 0;
  // The last known state, kept so that the callback runs on changes alone.
  bool hosted = false;
  GCancellable* cancellable = g_cancellable_new();  // pending registrations end with the item

  ~SniTray() {
    // A numbered item is known to the watcher by the program's connection, which stays: it is
    // told to hide before its object goes.
    if (bus && object_id && path != ITEM_PATH) {
      g_dbus_connection_emit_signal(bus, nullptr, path.c_str(), "org.kde.StatusNotifierItem",
                                    "NewStatus", g_variant_new("(s)", "Passive"), nullptr);
    }
    // The watch ends before the cancelling, so that no new registration request can start after
    // it.
    if (watch_id) g_bus_unwatch_name(watch_id);
    // A pending request still completes later, but as cancelled, and its callback then returns
    // without touching the freed item.
    g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
    if (menu_server) g_object_unref(menu_server);
    if (menu_root) g_object_unref(menu_root);
    // The object's handlers use this item as their data, so it has to leave the bus before the
    // memory goes.
    if (bus && object_id) g_dbus_connection_unregister_object(bus, object_id);
    if (bus && !name.empty()) {
      // Sent without waiting for a reply, so destruction does not block on the bus.
      g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "ReleaseName",
                             g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                             -1, nullptr, nullptr, nullptr);
    }
    if (node) g_dbus_node_info_unref(node);
    if (bus) g_object_unref(bus);
  }

  // Returns a new floating variant that GDBus takes over, or null for an unknown name, which the
  // caller turns into a D-Bus error.
  GVariant* property(const gchar* property_name) const {
    const std::string_view p = property_name;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string("nusk");
    if (p == "Title") return g_variant_new_string(title.c_str());
    if (p == "Status") return g_variant_new_string(status.c_str());
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName") return g_variant_new_string("application-x-executable");
    if (p == "IconPixmap") return pixmaps();
    if (p == "OverlayIconName" || p == "AttentionIconName") return g_variant_new_string("");
    if (p == "ToolTip") {
      // The four fields are icon name, icon pixels, title and description; the tooltip text goes
      // into the title. The @ inserts the empty array as an already built value.
      return g_variant_new("(s@a(iiay)ss)", "",
                           g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           tooltip.c_str(), "");
    }
    if (p == "ItemIsMenu") return g_variant_new_boolean(item_is_menu);
    if (p == "Menu") return g_variant_new_object_path(menu_path.c_str());
    return nullptr;
  }

  // The icon's pixels, when it has its own (else the icon name stands).
  GVariant* pixmaps() const {
    // The builder is given the full type, so an icon without pixels still yields a valid empty
    // array.
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    if (!pixmap.empty()) {
      GVariant* bytes =
          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.data(), pixmap.size(), 1);
      // The @ay hands the floating byte array over to the tuple. The array holds a copy of the
      // pixels, so `pixmap` may change afterwards.
      g_variant_builder_add(&builder, "(ii@ay)", pixmap_width, pixmap_height, bytes);
    }
    return g_variant_builder_end(&builder);
  }

  // The null destination broadcasts the signal. Floating `args` are consumed, and null stands for
  // a signal without parameters.
  void signal(const char* name, GVariant* args = nullptr) const {
    g_dbus_connection_emit_signal(bus, nullptr, path.c_str(), "org.kde.StatusNotifierItem", name,
                                  args, nullptr);
  }

  static void watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* tray = static_cast<SniTray*>(data);
    // The argument is, for instance, org.kde.StatusNotifierItem-4242-1 for the standard object and
    // /StatusNotifierItem/1 for a numbered one. The item counts as hosted by the outcome of this
    // request: an error or a timeout sets it to false.
    g_dbus_connection_call(
        tray->bus, WATCHER_NAME, WATCHER_PATH, WATCHER_NAME, "RegisterStatusNotifierItem",
        // The standard object is found by the item's name; a numbered one by its path (the
        // watcher takes the caller's connection for its name).
        g_variant_new("(s)", tray->path == ITEM_PATH ? tray->name.c_str() : tray->path.c_str()),
        nullptr, G_DBUS_CALL_FLAGS_NONE, BUS_TIMEOUT_MS, tray->cancellable,
        +[](GObject* source, GAsyncResult* result, gpointer item) {
          GError* error = nullptr;
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply) g_variant_unref(reply);
          // Worked out before the error is freed, and before `item` is used, since after a
          // cancellation that pointer is no longer valid.
          const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
          if (error) g_error_free(error);
          if (cancelled) return;  // the item is gone
          static_cast<SniTray*>(item)->set_hosted(reply != nullptr);
        },
        tray);
  }

  // GLib also calls this at the start of the watch when the name has no owner; `hosted` is
  // normally false by then, and no callback follows.
  static void watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<SniTray*>(data)->set_hosted(false);
  }

  void set_hosted(bool now) {
    const bool changed = now != hosted;
    // Stored before the callback runs, so a callback that asks sni_hosted gets the new value.
    hosted = now;
    if (changed && callbacks.hosted) callbacks.hosted(now);
  }

  // A method without a callback is ignored here, and the caller on the bus still gets its empty
  // reply.
  void call(const gchar* method) const {
    const std::string_view m = method;
    if (m == "Activate" && callbacks.activate) callbacks.activate();
    if (m == "SecondaryActivate" && callbacks.secondary_activate) callbacks.secondary_activate();
    // ContextMenu: the host opens the exported menu itself. Scroll: nothing to do.
  }
};

// Defined here because deleting needs the complete class, which this source file alone declares.
void SniTrayDeleter::operator()(SniTray* tray) const { delete tray; }

std::string sni_bus_name(const SniTray& tray) { return tray.name; }

bool sni_hosted(const SniTray& tray) { return tray.hosted; }

namespace {

// Consumes the floating `args`. A failure, a timeout or a reply of another type gives null,
// without details; otherwise the caller must unref the reply.
GVariant* call_bus_sync(GDBusConnection* bus, const char* method, GVariant* args,
                        const char* reply_type) {
  return g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
      G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, BUS_TIMEOUT_MS, nullptr, nullptr);
}

bool watcher_present(GDBusConnection* bus) {
  GVariant* reply = call_bus_sync(bus, "NameHasOwner", g_variant_new("(s)", WATCHER_NAME), "(b)");
  // A failed question counts as no watcher.
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// What an exported item was made from: compared with the next menu, and what a click does.
struct Entry {
  SniMenuItem::Kind kind = SniMenuItem::Kind::Item;
  std::string id;
  std::string label;
  bool enabled = true;
  bool checked = false;
  // When set, it takes the click in place of the tray's common menu callback.
  std::function<void()> activated;
  std::string icon_png;
};

constexpr const char* ENTRY_KEY = "nusk-entry";

// Null for an item that build did not make, such as the root, so callers that may meet one check
// for it.
Entry* entry_of(DbusmenuMenuitem* item) {
  return static_cast<Entry*>(g_object_get_data(G_OBJECT(item), ENTRY_KEY));
}

// Hosts read a single "_" as the mark of an access key: the label is shown as given.
std::string dbusmenu_label(const std::string& label) {
  // For example "my_file" becomes "my__file", which hosts show as "my_file".
  std::string out;
  out.reserve(label.size());
  for (char c : label) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// Sets what differs between `entry` (what the item shows) and `item`; all of it when `fresh`.
void apply(DbusmenuMenuitem* exported, Entry& entry, const SniMenuItem& item, bool fresh) {
  using Kind = SniMenuItem::Kind;
  // The properties that make the kind are set on a fresh item alone: update runs after same_shape
  // has found the kinds equal.
  if (fresh && item.kind == Kind::Separator) {
    dbusmenu_menuitem_property_set(exported, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
  }
  if (fresh && item.kind == Kind::Check) {
    dbusmenu_menuitem_property_set(exported, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                   DBUSMENU_MENUITEM_TOGGLE_CHECK);
  }
  if (fresh && item.kind == Kind::Submenu) {
    dbusmenu_menuitem_property_set(exported, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                   DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
  }
  if (item.kind != Kind::Separator) {
    if (fresh || entry.label != item.label) {
      dbusmenu_menuitem_property_set(exported, DBUSMENU_MENUITEM_PROP_LABEL,
                                     dbusmenu_label(item.label).c_str());
    }
    if (fresh || entry.enabled != item.enabled) {
      dbusmenu_menuitem_property_set_bool(exported, DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled);
    }
  }
  if (item.kind == Kind::Check && (fresh || entry.checked != item.checked)) {
    dbusmenu_menuitem_property_set_int(exported, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                       item.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                    : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
  }
  // A fresh item has no icon to remove, so it is touched only when there is one to set. An
  // existing item is touched when the bytes differ, and loses the property when the new icon is
  // empty.
  if (fresh ? !item.icon_png.empty() : entry.icon_png != item.icon_png) {
    if (item.icon_png.empty()) {
      dbusmenu_menuitem_property_remove(exported, DBUSMENU_MENUITEM_PROP_ICON_DATA);
    } else {
      dbusmenu_menuitem_property_set_byte_array(
          exported, DBUSMENU_MENUITEM_PROP_ICON_DATA,
          reinterpret_cast<const guchar*>(item.icon_png.data()), item.icon_png.size());
    }
  }
  // The id and the click function are replaced too, though no host sees them, so the next click
  // acts for the new menu.
  entry = {item.kind,    item.id,        item.label,   item.enabled,
           item.checked, item.activated, item.icon_png};
}

void item_clicked(DbusmenuMenuitem* clicked, guint, gpointer data) {
  auto* owner = static_cast<SniTray*>(data);
  const Entry* entry = entry_of(clicked);
  if (!entry) return;
  // What runs may change the menu, this entry with it: the click works on copies.
  const std::string id = entry->id;
  const std::function<void()> activated = entry->activated;
  // The item's own function wins; the common callback gets the id when there is none.
  if (activated) {
    activated();
  } else if (owner->callbacks.menu) {
    owner->callbacks.menu(id);
  }
}

// Appends `items` (and their submenus' items) to `parent`. The caller bounds the depth.
void build(DbusmenuMenuitem* parent, const std::vector<SniMenuItem>& items, SniTray& tray) {
  for (const auto& item : items) {
    DbusmenuMenuitem* child = dbusmenu_menuitem_new();
    auto* entry = new Entry;
    // This also fills the entry, before a click or a comparison can look at it.
    apply(child, *entry, item, true);
    // The menu item owns its entry from here on and deletes it when it is itself destroyed.
    g_object_set_data_full(
        G_OBJECT(child), ENTRY_KEY, entry, +[](gpointer e) { delete static_cast<Entry*>(e); });
    g_signal_connect(child, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(item_clicked),
                     &tray);
    // The submenu is filled before its item joins the parent, so the parent receives a finished
    // branch.
    if (item.kind == SniMenuItem::Kind::Submenu) build(child, item.children, tray);
    dbusmenu_menuitem_child_append(parent, child);
    g_object_unref(child);  // the parent holds it
  }
}

// Whether `parent`'s exported children have the kinds and nesting of `items`.
bool same_shape(DbusmenuMenuitem* parent, const std::vector<SniMenuItem>& items) {
  // The list belongs to the menu item and must not be freed here.
  GList* children = dbusmenu_menuitem_get_children(parent);
  // Equal lengths are what let the loop below follow the list without checking for its end.
  if (g_list_length(children) != items.size()) return false;
  for (const auto& item : items) {
    auto* child = static_cast<DbusmenuMenuitem*>(children->data);
    const Entry* entry = entry_of(child);
    // Labels, ids and states may differ, since update can change those in place; another kind
    // needs a new item.
    if (!entry || entry->kind != item.kind) return false;
    if (item.kind == SniMenuItem::Kind::Submenu && !same_shape(child, item.children)) return false;
    children = children->next;
  }
  return true;
}

// Changes the exported children of `parent` to `items`, of the same shape.
void update(DbusmenuMenuitem* parent, const std::vector<SniMenuItem>& items) {
  // Relies on same_shape having accepted the whole tree: neither the end of the list nor a missing
  // entry is checked here.
  GList* children = dbusmenu_menuitem_get_children(parent);
  for (const auto& item : items) {
    auto* child = static_cast<DbusmenuMenuitem*>(children->data);
    apply(child, *entry_of(child), item, false);
    if (item.kind == SniMenuItem::Kind::Submenu) update(child, item.children);
    children = children->next;
  }
}

// The exported menu's items, in place of those it had.
void set_menu_items(SniTray& tray, const std::vector<SniMenuItem>& items) {
  // Ticking a check item changes one property of the existing item, while adding an item changes
  // the count and leads to a new tree.
  if (tray.menu_root && same_shape(tray.menu_root, items)) return update(tray.menu_root, items);
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  build(root, items, tray);
  // The server is made once and kept for later menus, so `menu_path` must have its final value
  // before the first call.
  if (!tray.menu_server) tray.menu_server = dbusmenu_server_new(tray.menu_path.c_str());
  // The server takes its own reference; the one from creating the root passes to `menu_root`
  // below.
  dbusmenu_server_set_root(tray.menu_server, root);
  if (tray.menu_root) {
    // A click on the old menu may still be running (its handler changed the menu): the old
    // items go once it has returned.
    GSource* later = g_idle_source_new();
    g_source_set_callback(
        later,
        +[](gpointer old) -> gboolean {
          g_object_unref(old);
          return G_SOURCE_REMOVE;
        },
        tray.menu_root, nullptr);
    // The idle source goes to the context of the calling thread, where null means the global
    // default one.
    g_source_attach(later, g_main_context_get_thread_default());
    g_source_unref(later);
  }
  tray.menu_root = root;
}

// Numbers the paths of further items, separately from the bus names.
std::atomic<int> g_numbered_paths{0};

// The user data is the SniTray given at registration. There is no setter, as the interface has no
// writable property.
const GDBusInterfaceVTable ITEM_VTABLE = {
    // method call
    +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
        GDBusMethodInvocation* invocation, gpointer data) {
      static_cast<SniTray*>(data)->call(method);
      // The null value is an empty reply, which fits the declared methods, as none has a result.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    },
    // get property
    +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property_name,
        GError** error, gpointer data) -> GVariant* {
      GVariant* value = static_cast<SniTray*>(data)->property(property_name);
      if (!value) {
        // GDBus expects the error to be set whenever a getter returns null.
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s",
                    property_name);
      }
      return value;
    },
    nullptr,
    {nullptr}};

}  // namespace

// Makes a flat menu whose items have no click function, so their clicks reach the common menu
// callback with the id.
std::vector<SniMenuItem> sni_menu_items(const std::vector<TrayMenuItem>& items) {
  std::vector<SniMenuItem> out;
  for (const auto& item : items) {
    out.push_back({SniMenuItem::Kind::Item, item.id, item.label, item.enabled, false, {}, {}, {}});
  }
  return out;
}

SniTrayPtr register_sni_tray(const std::string& tooltip, const std::vector<TrayMenuItem>& items,
                             SniCallbacks callbacks) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Without this address GLib would look for a session bus in other ways, or try to start one.
  if (!address || !*address) return nullptr;
  // From here on each early return destroys the item, which undoes the steps already taken.
  SniTrayPtr tray(new SniTray);
  tray->tooltip = tooltip;
  tray->callbacks = std::move(callbacks);
  tray->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!tray->bus) return nullptr;

  tray->node = g_dbus_node_info_new_for_xml(ITEM_XML, nullptr);
  if (!tray->node) return nullptr;
  tray->title = tooltip;
  tray->object_id = g_dbus_connection_register_object(
      tray->bus, ITEM_PATH, tray->node->interfaces[0], &ITEM_VTABLE, tray.get(), nullptr, nullptr);
  if (!tray->object_id) {  // another item of this program has the standard object
    const std::string n = std::to_string(++g_numbered_paths);
    // The first such item gets /StatusNotifierItem/1 and /MenuBar/1. Both paths change together,
    // and before the menu server is created.
    tray->path = std::string(ITEM_PATH) + "/" + n;
    tray->menu_path = std::string(MENU_PATH) + "/" + n;
    tray->object_id =
        g_dbus_connection_register_object(tray->bus, tray->path.c_str(), tray->node->interfaces[0],
                                          &ITEM_VTABLE, tray.get(), nullptr, nullptr);
  }
  if (!tray->object_id) return nullptr;

  const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
                           std::to_string(++g_item_count);
  // 4: do not queue; a reply of 1 is "primary owner".
  GVariant* owned =
      call_bus_sync(tray->bus, "RequestName", g_variant_new("(su)", name.c_str(), 4u), "(u)");
  if (!owned) return nullptr;
  guint32 result = 0;
  g_variant_get(owned, "(u)", &result);
  g_variant_unref(owned);
  if (result != 1) return nullptr;
  tray->name = name;

  // The menu is exported before the watcher hears of the item, so a host that reacts at once finds
  // it.
  set_menu_items(*tray, sni_menu_items(items));
  // A first guess written without the callback: if the watcher then accepts the item, nothing
  // changes and no callback runs; if it refuses, the callback reports false.
  tray->hosted = watcher_present(tray->bus);
  // Each owner the watcher's name gets (the first one included) is asked to take the item.
  // Asynchronous: the watcher may live on this very main context.
  tray->watch_id = g_bus_watch_name_on_connection(
      tray->bus, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE, &SniTray::watcher_appeared,
      &SniTray::watcher_vanished, tray.get(), nullptr);
  return tray;
}

void sni_set_tooltip(SniTray& tray, const std::string& tooltip) {
  // The new text is stored before the signal goes out, because hosts answer the signal by reading
  // the property.
  tray.tooltip = tooltip;
  tray.signal("NewToolTip");
}

void sni_set_title(SniTray& tray, const std::string& title) {
  tray.title = title;
  tray.signal("NewTitle");
}

void sni_set_visible(SniTray& tray, bool visible) {
  tray.status = visible ? "Active" : "Passive";
  // Unlike the other signals here, this one carries the new value itself.
  tray.signal("NewStatus", g_variant_new("(s)", tray.status.c_str()));
}

// The interface declares no signal for this property, so a host learns of the change when it next
// reads it.
void sni_set_menu_on_left_click(SniTray& tray, bool on_left) { tray.item_is_menu = on_left; }

void sni_set_icon(SniTray& tray, std::uint32_t width, std::uint32_t height, std::string_view rgba) {
  tray.pixmap.clear();
  tray.pixmap_width = static_cast<int>(width);
  tray.pixmap_height = static_cast<int>(height);
  // The product is computed as size_t: with 32 bits a 65536 by 65536 icon would come out as 0
  // bytes. On a mismatch the pixels stay empty, and hosts are left with the icon name.
  if (rgba.size() == std::size_t{width} * height * 4) {
    tray.pixmap.reserve(rgba.size());
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
      // Moves alpha to the front of each pixel: the RGBA bytes 10 20 30 FF become FF 10 20 30.
      tray.pixmap.insert(
          tray.pixmap.end(),
          {static_cast<std::uint8_t>(rgba[i + 3]), static_cast<std::uint8_t>(rgba[i]),
           static_cast<std::uint8_t>(rgba[i + 1]), static_cast<std::uint8_t>(rgba[i + 2])});
    }
  }
  tray.signal("NewIcon");
}

void sni_set_menu(SniTray& tray, const std::vector<SniMenuItem>& items) {
  // No item signal is needed, as the dbusmenu server announces changes of its menu to the hosts.
  set_menu_items(tray, items);
}

std::string sni_object_path(const SniTray& tray) { return tray.path; }

}  // namespace nusk::shell
