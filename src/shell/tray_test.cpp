// The StatusNotifierItem tray against a watcher of our own on a private session bus (the test
// runs under dbus-run-session and xvfb-run): registration (also with a watcher that starts
// later, or again), the exported menu, Activate, and the GTK backend with no watcher at first.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "shell/backends.hpp"
#include "shell/core_ops/menu.hpp"
#include "shell/core_ops/op_runner.hpp"
#include "shell/sni_tray.hpp"
#include "shell/state_registry.hpp"

namespace nusk::shell {
namespace {

// How long a test waits for the bus: a bound, never a pause, generous for a loaded machine.
constexpr int BUS_WAIT_MS = 30000;

// Runs the default main context until `done` or BUS_WAIT_MS have passed.
bool spin_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BUS_WAIT_MS);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
  }
  return done();
}

constexpr const char* WATCHER_XML = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  </interface>
</node>)XML";

// The desktop's side: owns org.kde.StatusNotifierWatcher on a connection of its own and records
// what registers; calls items as a tray host would.
class Watcher {
 public:
  Watcher() {
    conn_ = g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    node_ = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
            GVariant* args, GDBusMethodInvocation* invocation, gpointer self) {
          const gchar* service = nullptr;
          g_variant_get(args, "(&s)", &service);
          static_cast<Watcher*>(self)->registered = service;
          static_cast<Watcher*>(self)->all.push_back(service);
          static_cast<Watcher*>(self)->sender = sender;
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {nullptr}};
    g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", node_->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, BUS_WAIT_MS, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  }
  ~Watcher() {
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
    g_dbus_node_info_unref(node_);
  }

  // Calls `method` on the registered item and waits for its answer; null on failure.
  GVariant* call(const char* path, const char* interface, const char* method, GVariant* args) {
    struct Wait {
      bool done = false;
      GVariant* reply = nullptr;
    } wait;
    // Items registered by name and by object path alike live on the registering connection.
    g_dbus_connection_call(
        conn_, sender.c_str(), path, interface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
        BUS_WAIT_MS, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* w = static_cast<Wait*>(data);
          w->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          w->done = true;
        },
        &wait);
    spin_until([&] { return wait.done; });
    return wait.reply;
  }

  // The exported menu's top-level items: id by label.
  std::map<std::string, int> menu(const char* path = "/MenuBar") {
    std::map<std::string, int> items;
    GVariant* reply = call(path, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!reply) return items;
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* props = nullptr;
      g_variant_get(child, "(i@a{sv}@av)", &id, &props, nullptr);
      const gchar* label = nullptr;
      if (g_variant_lookup(props, "label", "&s", &label)) items[label] = id;
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return items;
  }

  bool click_menu(int id, const char* path = "/MenuBar") {
    GVariant* reply = call(path, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
  }

  bool activate() {
    GVariant* reply = call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                           g_variant_new("(ii)", 0, 0));
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
  }

  // A property of the item at `path`, as its text (GVariant's print form), or "" on failure.
  std::string property(const char* path, const char* name) {
    GVariant* reply = call(path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!reply) return "";
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    gchar* text = g_variant_print(boxed, FALSE);
    std::string out = text;
    g_free(text);
    g_variant_unref(boxed);
    g_variant_unref(reply);
    return out;
  }

  std::string registered;        // the last item registered
  std::vector<std::string> all;  // every registration, in order
  std::string sender;

 private:
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
};

const std::vector<TrayMenuItem> ITEMS = {{"show", "Show Nusk", true}, {"quit", "Quit", true}};

class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "run under dbus-run-session";
  }
};

TEST_F(Tray, RegistersWithAWatcherThatStartsLaterAndWithEveryNewOne) {
  std::vector<bool> hosted;
  SniCallbacks callbacks;
  callbacks.hosted = [&](bool now) { hosted.push_back(now); };
  auto tray = register_sni_tray("Nusk", ITEMS, callbacks);
  ASSERT_NE(tray, nullptr);
  EXPECT_FALSE(sni_hosted(*tray));           // no watcher: the caller shows its fallback meanwhile
  for (int round = 0; round < 2; ++round) {  // the panel starts, ends, and starts again
    {
      Watcher watcher;
      ASSERT_TRUE(spin_until([&] { return !watcher.registered.empty(); })) << "round " << round;
      EXPECT_EQ(watcher.registered, sni_bus_name(*tray));
      ASSERT_TRUE(spin_until([&] { return sni_hosted(*tray); }));
    }
    ASSERT_TRUE(spin_until([&] { return !sni_hosted(*tray); })) << "round " << round;
  }
  EXPECT_EQ(hosted, (std::vector<bool>{true, false, true, false}));
}

TEST_F(Tray, RegistersExportsItsMenuAndReportsActivate) {
  Watcher watcher;
  int activations = 0;
  std::vector<std::string> chosen;
  SniCallbacks callbacks;
  callbacks.activate = [&] { ++activations; };
  callbacks.menu = [&](const std::string& id) { chosen.push_back(id); };
  auto tray = register_sni_tray("Nusk", ITEMS, callbacks);
  ASSERT_NE(tray, nullptr);
  ASSERT_TRUE(spin_until([&] { return !watcher.registered.empty(); }));
  EXPECT_EQ(watcher.registered, sni_bus_name(*tray));

  // The menu's exporter gets its bus connection asynchronously: a host asks again later.
  std::map<std::string, int> menu;
  spin_until([&] { return (menu = watcher.menu()).size() == 2; });
  ASSERT_EQ(menu.size(), 2u);
  ASSERT_TRUE(menu.count("Show Nusk") && menu.count("Quit"));
  EXPECT_TRUE(watcher.click_menu(menu["Quit"]));
  EXPECT_TRUE(spin_until([&] { return !chosen.empty(); }));
  EXPECT_EQ(chosen, std::vector<std::string>{"quit"});

  EXPECT_TRUE(watcher.activate());
  EXPECT_EQ(activations, 1);
}

TEST_F(Tray, GtkBackendTurnsActivateIntoALeftClick) {
  ASSERT_NE(g_getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  auto backend = make_gtk_backend();
  ASSERT_NE(backend, nullptr);
  std::vector<TrayIconEvent> clicks;
  TraySpec spec;
  spec.tooltip = "Nusk";
  spec.items = ITEMS;
  spec.menu_on_left_click = false;
  spec.on_icon = [&](AppHandle&, const TrayIconEvent& event) { clicks.push_back(event); };
  AppHandle app(backend, std::make_shared<StateRegistry>());
  ASSERT_TRUE(backend->create_tray(spec, app));  // before any watcher: the old-style icon
  Watcher watcher;                               // the panel comes up after the program
  ASSERT_TRUE(spin_until([&] { return !watcher.registered.empty(); }));
  EXPECT_TRUE(watcher.activate());
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0].kind, TrayIconEvent::Kind::Click);
  EXPECT_EQ(clicks[0].button, MouseButton::Left);
  EXPECT_EQ(clicks[0].state, ButtonState::Up);
}

TEST_F(Tray, APagesOwnIconStandsBesideTheProgramsAndFollowsItsCalls) {
  Watcher watcher;
  auto own = register_sni_tray("Nusk", ITEMS, {});  // the program's tray keeps its object
  ASSERT_NE(own, nullptr);
  // An item on the standard object registers by its name, a numbered one by its path.
  const std::string own_registration =
      sni_object_path(*own) == "/StatusNotifierItem" ? sni_bus_name(*own) : sni_object_path(*own);
  auto registered = [&](const std::string& what) {
    return std::find(watcher.all.begin(), watcher.all.end(), what) != watcher.all.end();
  };
  ASSERT_TRUE(spin_until([&] { return registered(own_registration); }));

  OpRunner ops;
  const auto menu = ops.value("menu|new", {{"kind", "Menu"}});
  const auto item = ops.value(
      "menu|new", {{"kind", "MenuItem"}, {"options", {{"id", "lamp"}, {"text", "灯塔 🗼"}}}});
  ops.value("menu|append", {{"rid", menu[0]}, {"items", {item[0]}}});
  const auto icon =
      ops.value("image|new", {{"rgba", {10, 20, 30, 255}}, {"width", 1}, {"height", 1}});
  const auto before = watcher.all;
  const auto tray = ops.value(
      "tray|new", {{"options", {{"id", "keeper"}, {"tooltip", "Tides"}, {"icon", icon}}}});
  ASSERT_EQ(tray[1], "keeper");
  // A numbered object of its own, registered by its path.
  ASSERT_TRUE(spin_until([&] { return watcher.all.size() > before.size(); }));
  const std::string path = watcher.all.back();
  ASSERT_TRUE(path.starts_with("/StatusNotifierItem/")) << path;
  ASSERT_NE(path, sni_object_path(*own));
  const std::string menu_path = "/MenuBar/" + path.substr(path.rfind('/') + 1);
  EXPECT_EQ(watcher.property(sni_object_path(*own).c_str(), "ToolTip"), "('', [], 'Nusk', '')");
  EXPECT_EQ(watcher.property(path.c_str(), "ToolTip"), "('', [], 'Tides', '')");
  EXPECT_EQ(watcher.property(path.c_str(), "IconPixmap"), "[(1, 1, [0xff, 0x0a, 0x14, 0x1e])]");

  EXPECT_EQ(ops.value("tray|get_by_id", {{"id", "keeper"}}), tray[0]);
  EXPECT_EQ(ops.value("tray|get_by_id", {{"id", "nobody"}}), nullptr);
  ops.value("tray|set_tooltip", {{"rid", tray[0]}, {"tooltip", "Ebbe"}});
  ops.value("tray|set_title", {{"rid", tray[0]}, {"title", "Keeper"}});
  ops.value("tray|set_visible", {{"rid", tray[0]}, {"visible", false}});
  ops.value("tray|set_show_menu_on_left_click", {{"rid", tray[0]}, {"onLeft", true}});
  ops.value("tray|set_icon_as_template", {{"rid", tray[0]}, {"asTemplate", true}});
  EXPECT_EQ(watcher.property(path.c_str(), "ToolTip"), "('', [], 'Ebbe', '')");
  EXPECT_EQ(watcher.property(path.c_str(), "Title"), "'Keeper'");
  EXPECT_EQ(watcher.property(path.c_str(), "Status"), "'Passive'");
  EXPECT_EQ(watcher.property(path.c_str(), "ItemIsMenu"), "true");

  ops.value("tray|set_menu", {{"rid", tray[0]}, {"menu", menu[0]}});
  std::map<std::string, int> shown;
  spin_until([&] { return (shown = watcher.menu(menu_path.c_str())).size() == 1; });
  ASSERT_TRUE(shown.count("灯塔 🗼"));
  EXPECT_TRUE(watcher.click_menu(shown["灯塔 🗼"], menu_path.c_str()));
  EXPECT_TRUE(spin_until([&] { return !ops.events.empty(); }));
  EXPECT_EQ(ops.events,
            (std::vector<std::pair<std::string, std::string>>{{MENU_EVENT, "\"lamp\""}}));

  EXPECT_EQ(ops.refusal("tray|new", {{"options", {{"id", "keeper"}}}}),
            "a tray icon with id keeper exists");
  EXPECT_EQ(ops.refusal("tray|set_menu", {{"rid", tray[0]}, {"menu", item[0]}}),
            "no menu with id " + item[0].dump());
  EXPECT_EQ(ops.refusal("tray|set_temp_dir_path", {{"rid", tray[0]}, {"path", "tmp"}}),
            "the folder must be an absolute path");
  EXPECT_EQ(ops.value("tray|remove_by_id", {{"id", "keeper"}}), nullptr);
  EXPECT_EQ(ops.value("tray|get_by_id", {{"id", "keeper"}}), nullptr);
  EXPECT_EQ(ops.refusal("tray|set_title", {{"rid", tray[0]}, {"title", "x"}}),
            "no tray icon with id " + tray[0].dump());
  EXPECT_EQ(watcher.property(path.c_str(), "Title"), "");  // its object is gone
}

}  // namespace
}  // namespace nusk::shell
