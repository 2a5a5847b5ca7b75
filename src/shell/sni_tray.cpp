#include "shell/sni_tray.hpp"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace nusk::shell {

namespace {

constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* MENU_PATH = "/MenuBar";
constexpr int BUS_TIMEOUT_MS = 2000;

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

std::atomic<int> g_item_count{0};

}  // namespace

class SniTray {
 public:
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint object_id = 0;
  std::string name;
  std::string tooltip;
  SniCallbacks callbacks;
  DbusmenuServer* menu_server = nullptr;
  DbusmenuMenuitem* menu_root = nullptr;
  guint watch_id = 0;
  bool hosted = false;
  GCancellable* cancellable = g_cancellable_new();  // pending registrations end with the item

  ~SniTray() {
    if (watch_id) g_bus_unwatch_name(watch_id);
    g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
    if (menu_server) g_object_unref(menu_server);
    if (menu_root) g_object_unref(menu_root);
    if (bus && object_id) g_dbus_connection_unregister_object(bus, object_id);
    if (bus && !name.empty()) {
      g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "ReleaseName",
                             g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                             -1, nullptr, nullptr, nullptr);
    }
    if (node) g_dbus_node_info_unref(node);
    if (bus) g_object_unref(bus);
  }

  GVariant* property(const gchar* property_name) const {
    const std::string_view p = property_name;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string("nusk");
    if (p == "Title") return g_variant_new_string(tooltip.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName") return g_variant_new_string("application-x-executable");
    if (p == "IconPixmap") return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    if (p == "OverlayIconName" || p == "AttentionIconName") return g_variant_new_string("");
    if (p == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "",
                           g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           tooltip.c_str(), "");
    }
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(MENU_PATH);
    return nullptr;
  }

  static void watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* tray = static_cast<SniTray*>(data);
    g_dbus_connection_call(
        tray->bus, WATCHER_NAME, WATCHER_PATH, WATCHER_NAME, "RegisterStatusNotifierItem",
        g_variant_new("(s)", tray->name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, BUS_TIMEOUT_MS,
        tray->cancellable,
        +[](GObject* source, GAsyncResult* result, gpointer item) {
          GError* error = nullptr;
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply) g_variant_unref(reply);
          const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
          if (error) g_error_free(error);
          if (cancelled) return;  // the item is gone
          static_cast<SniTray*>(item)->set_hosted(reply != nullptr);
        },
        tray);
  }

  static void watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<SniTray*>(data)->set_hosted(false);
  }

  void set_hosted(bool now) {
    const bool changed = now != hosted;
    hosted = now;
    if (changed && callbacks.hosted) callbacks.hosted(now);
  }

  void call(const gchar* method) const {
    const std::string_view m = method;
    if (m == "Activate" && callbacks.activate) callbacks.activate();
    if (m == "SecondaryActivate" && callbacks.secondary_activate) callbacks.secondary_activate();
    // ContextMenu: the host opens the exported menu itself. Scroll: nothing to do.
  }
};

void SniTrayDeleter::operator()(SniTray* tray) const { delete tray; }

std::string sni_bus_name(const SniTray& tray) { return tray.name; }

bool sni_hosted(const SniTray& tray) { return tray.hosted; }

namespace {

GVariant* call_bus_sync(GDBusConnection* bus, const char* method, GVariant* args,
                        const char* reply_type) {
  return g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
      G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, BUS_TIMEOUT_MS, nullptr, nullptr);
}

bool watcher_present(GDBusConnection* bus) {
  GVariant* reply = call_bus_sync(bus, "NameHasOwner", g_variant_new("(s)", WATCHER_NAME), "(b)");
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

void build_menu(SniTray& tray, const std::vector<TrayMenuItem>& items) {
  tray.menu_root = dbusmenu_menuitem_new();
  for (const auto& item : items) {
    DbusmenuMenuitem* child = dbusmenu_menuitem_new();
    dbusmenu_menuitem_property_set(child, DBUSMENU_MENUITEM_PROP_LABEL, item.label.c_str());
    dbusmenu_menuitem_property_set_bool(child, DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled);
    g_object_set_data_full(G_OBJECT(child), "nusk-item-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(child, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                     G_CALLBACK(+[](DbusmenuMenuitem* clicked, guint, gpointer data) {
                       auto* owner = static_cast<SniTray*>(data);
                       const auto* id = static_cast<const char*>(
                           g_object_get_data(G_OBJECT(clicked), "nusk-item-id"));
                       if (owner->callbacks.menu && id) owner->callbacks.menu(id);
                     }),
                     &tray);
    dbusmenu_menuitem_child_append(tray.menu_root, child);
    g_object_unref(child);  // the root holds it
  }
  tray.menu_server = dbusmenu_server_new(MENU_PATH);
  dbusmenu_server_set_root(tray.menu_server, tray.menu_root);
}

const GDBusInterfaceVTable ITEM_VTABLE = {
    // method call
    +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
        GDBusMethodInvocation* invocation, gpointer data) {
      static_cast<SniTray*>(data)->call(method);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    },
    // get property
    +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property_name,
        GError** error, gpointer data) -> GVariant* {
      GVariant* value = static_cast<SniTray*>(data)->property(property_name);
      if (!value) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s",
                    property_name);
      }
      return value;
    },
    nullptr,
    {nullptr}};

}  // namespace

SniTrayPtr register_sni_tray(const std::string& tooltip, const std::vector<TrayMenuItem>& items,
                             SniCallbacks callbacks) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return nullptr;
  SniTrayPtr tray(new SniTray);
  tray->tooltip = tooltip;
  tray->callbacks = std::move(callbacks);
  tray->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!tray->bus) return nullptr;

  tray->node = g_dbus_node_info_new_for_xml(ITEM_XML, nullptr);
  if (!tray->node) return nullptr;
  tray->object_id = g_dbus_connection_register_object(
      tray->bus, ITEM_PATH, tray->node->interfaces[0], &ITEM_VTABLE, tray.get(), nullptr, nullptr);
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

  build_menu(*tray, items);
  tray->hosted = watcher_present(tray->bus);
  // Each owner the watcher's name gets (the first one included) is asked to take the item.
  // Asynchronous: the watcher may live on this very main context.
  tray->watch_id = g_bus_watch_name_on_connection(
      tray->bus, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE, &SniTray::watcher_appeared,
      &SniTray::watcher_vanished, tray.get(), nullptr);
  return tray;
}

}  // namespace nusk::shell
