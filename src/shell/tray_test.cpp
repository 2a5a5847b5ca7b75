// The StatusNotifierItem tray against a watcher of our own on a private session bus (the test
// runs under dbus-run-session and xvfb-run): registration (also with a watcher that starts
// later, or again), the exported menu, Activate, and the GTK backend with no watcher at first.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "shell/backends.hpp"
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
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
            GVariant* args, GDBusMethodInvocation* invocation, gpointer self) {
          const gchar* service = nullptr;
          g_variant_get(args, "(&s)", &service);
          static_cast<Watcher*>(self)->registered = service;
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
    g_dbus_connection_call(
        conn_, registered.c_str(), path, interface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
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
  std::map<std::string, int> menu() {
    std::map<std::string, int> items;
    GVariant* reply = call("/MenuBar", "com.canonical.dbusmenu", "GetLayout",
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

  bool click_menu(int id) {
    GVariant* reply = call("/MenuBar", "com.canonical.dbusmenu", "Event",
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

  std::string registered;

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

}  // namespace
}  // namespace nusk::shell
