// The StatusNotifierItem tray against a watcher of our own on a private session bus (the test
// runs under dbus-run-session and xvfb-run): registration (also with a watcher that starts
// later, or again), the exported menu, Activate, and the GTK backend with no watcher at first.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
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
    if (subscription_) g_dbus_connection_signal_unsubscribe(conn_, subscription_);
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

  // The exported menu's items, nested ones too: id by label.
  std::map<std::string, int> menu(const char* path = "/MenuBar") {
    std::map<std::string, int> ids;
    layout(path, &ids);
    return ids;
  }

  // The exported menu as text: labels in order with "|" between them, a submenu's items in
  // "{}", "-" for a separator, "[x]" or "[ ]" before a check item, "~" before a disabled one,
  // "*" before an icon (a PNG file).
  // `ids` gets each item's id by its label.
  // `revision` gets the layout's revision, which only a new layout raises.
  std::string layout(const char* path, std::map<std::string, int>* ids = nullptr,
                     std::uint32_t* revision = nullptr) {
    GVariant* reply = call(path, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!reply) return "";
    if (revision) g_variant_get_child(reply, 0, "u", revision);
    GVariant* root = g_variant_get_child_value(reply, 1);
    std::string out = children_text(root, ids);
    g_variant_unref(root);
    g_variant_unref(reply);
    return out;
  }

  // The names of the dbusmenu signals sent from `path` from now on, and the revisions that
  // their "LayoutUpdated" signals announce.
  void watch_menu(const char* path) {
    subscription_ = g_dbus_connection_signal_subscribe(
        conn_, nullptr, "com.canonical.dbusmenu", nullptr, path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
            GVariant* parameters, gpointer data) {
          auto* self = static_cast<Watcher*>(data);
          self->menu_signals.push_back(member);
          if (std::string_view(member) == "LayoutUpdated" &&
              g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ui)"))) {
            std::uint32_t revision = 0;
            g_variant_get_child(parameters, 0, "u", &revision);
            self->layout_revisions.push_back(revision);
          }
        },
        this, nullptr);
  }

  // Whether a "LayoutUpdated" signal announced a revision above `revision`.
  bool announced_after(std::uint32_t revision) const {
    return std::ranges::any_of(layout_revisions, [&](std::uint32_t r) { return r > revision; });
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
  std::vector<std::string> menu_signals;
  std::vector<std::uint32_t> layout_revisions;

 private:
  static std::string children_text(GVariant* node, std::map<std::string, int>* ids) {
    std::string out;
    GVariant* children = g_variant_get_child_value(node, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* props = nullptr;
      g_variant_get(child, "(i@a{sv}@av)", &id, &props, nullptr);
      if (i) out += "|";
      const gchar* text = nullptr;
      if (g_variant_lookup(props, "type", "&s", &text) && std::string(text) == "separator") {
        out += "-";
      } else {
        gboolean enabled = TRUE;
        g_variant_lookup(props, "enabled", "b", &enabled);
        if (!enabled) out += "~";
        if (g_variant_lookup(props, "toggle-type", "&s", &text)) {
          gint32 state = 0;
          g_variant_lookup(props, "toggle-state", "i", &state);
          out += state == 1 ? "[x]" : "[ ]";
        }
        if (GVariant* icon = g_variant_lookup_value(props, "icon-data", G_VARIANT_TYPE("ay"))) {
          gsize size = 0;
          const auto* png = static_cast<const char*>(g_variant_get_fixed_array(icon, &size, 1));
          out += size > 4 && std::string(png + 1, 3) == "PNG" ? "*" : "?";
          g_variant_unref(icon);
        }
        const gchar* label = "";
        g_variant_lookup(props, "label", "&s", &label);
        out += label;
        if (ids) (*ids)[label] = id;
        if (g_variant_lookup(props, "children-display", "&s", &text)) {
          out += "{" + children_text(child, ids) + "}";
        }
      }
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    return out;
  }

  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint subscription_ = 0;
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

  EXPECT_EQ(watcher.layout("/MenuBar"), "Show Nusk|Quit");  // plain items, as always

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

// A new tray icon of the page (with a tooltip of its own): the path of its menu, as the item
// registered with the watcher tells it.
std::string page_menu_path(Watcher& watcher, OpRunner& ops, const nlohmann::json& options) {
  ops.value("tray|new", {{"options", options}});
  const std::string tooltip = "('', [], '" + options["tooltip"].get<std::string>() + "', '')";
  std::string menu;
  spin_until([&] {
    for (const auto& registered : watcher.all) {
      // An item on the standard object registered by its name, a numbered one by its path.
      const std::string item = registered.starts_with('/') ? registered : "/StatusNotifierItem";
      if (watcher.property(item.c_str(), "ToolTip") == tooltip) {
        menu = watcher.property(item.c_str(), "Menu");
        return true;
      }
    }
    return false;
  });
  const auto open = menu.find('\''), close = menu.rfind('\'');
  return open < close && close != std::string::npos ? menu.substr(open + 1, close - open - 1) : "";
}

std::uint32_t new_item(OpRunner& ops, const char* kind, const nlohmann::json& options = {}) {
  return ops.value("menu|new", {{"kind", kind}, {"options", options}})[0].get<std::uint32_t>();
}

void append(OpRunner& ops, std::uint32_t menu, const std::vector<std::uint32_t>& items) {
  ops.value("menu|append", {{"rid", menu}, {"items", items}});
}

TEST_F(Tray, APagesTrayExportsSubmenusReportsNestedClicksAndFollowsChanges) {
  Watcher watcher;
  OpRunner ops;
  const auto menu = new_item(ops, "Menu");
  const auto top = new_item(ops, "MenuItem", {{"id", "top"}, {"text", "Top"}});
  const auto more = new_item(ops, "Submenu", {{"id", "more"}, {"text", "Más 更多"}});
  const auto wrap = new_item(ops, "Check", {{"id", "wrap"}, {"text", "wrap_lines"}});
  const auto deeper = new_item(ops, "Submenu", {{"text", "Deeper"}});
  const auto shell = new_item(ops, "MenuItem", {{"id", "shell"}, {"text", "Nested 🐚"}});
  append(ops, deeper, {shell});
  append(ops, more, {wrap, new_item(ops, "Predefined", {{"item", "Separator"}}), deeper});
  append(ops, menu, {top, more});
  const std::string path =
      page_menu_path(watcher, ops, {{"id", "nested"}, {"menu", menu}, {"tooltip", "Nest"}});
  ASSERT_FALSE(path.empty());
  watcher.watch_menu(path.c_str());

  // A single "_" would be read as an access key: it goes over the bus doubled.
  std::map<std::string, int> ids;
  std::string shown;
  const auto shows = [&](const std::string& want) {
    return spin_until([&] { return (shown = watcher.layout(path.c_str(), &ids)) == want; });
  };
  EXPECT_TRUE(shows("Top|Más 更多{[ ]wrap__lines|-|Deeper{Nested 🐚}}")) << shown;

  // A nested item sends the same event as a top-level one; a check item turns over.
  EXPECT_TRUE(watcher.click_menu(ids["Nested 🐚"], path.c_str()));
  EXPECT_TRUE(watcher.click_menu(ids["wrap__lines"], path.c_str()));
  EXPECT_TRUE(watcher.click_menu(ids["Top"], path.c_str()));
  ASSERT_TRUE(spin_until([&] { return ops.events.size() == 3; }));
  EXPECT_EQ(ops.events,
            (std::vector<std::pair<std::string, std::string>>{
                {MENU_EVENT, "\"shell\""}, {MENU_EVENT, "\"wrap\""}, {MENU_EVENT, "\"top\""}}));
  EXPECT_EQ(ops.value("menu|is_checked", {{"rid", wrap}}), true);
  EXPECT_TRUE(shows("Top|Más 更多{[x]wrap__lines|-|Deeper{Nested 🐚}}")) << shown;

  // Text, enabled and checked states change the items in place: same ids, no new layout. A
  // signal of an earlier layout may still be on its way (a loaded machine), so the layout's
  // revision is what tells.
  const int nested_id = ids["Nested 🐚"];
  std::uint32_t before = 0, after = 0;
  ASSERT_FALSE(watcher.layout(path.c_str(), nullptr, &before).empty());
  watcher.menu_signals.clear();
  ops.value("menu|set_text", {{"rid", shell}, {"text", "Tiefer é 🐚"}});
  ops.value("menu|set_enabled", {{"rid", top}, {"enabled", false}});
  ops.value("menu|set_checked", {{"rid", wrap}, {"checked", false}});
  EXPECT_TRUE(shows("~Top|Más 更多{[ ]wrap__lines|-|Deeper{Tiefer é 🐚}}")) << shown;
  EXPECT_EQ(ids["Tiefer é 🐚"], nested_id);
  ASSERT_TRUE(spin_until([&] {
    return std::ranges::any_of(watcher.menu_signals,
                               [](const std::string& name) { return name != "LayoutUpdated"; });
  }));
  watcher.layout(path.c_str(), nullptr, &after);
  EXPECT_EQ(after, before);
  EXPECT_FALSE(watcher.announced_after(before));

  // New and removed items give a new layout, whose items work.
  append(ops, deeper, {new_item(ops, "MenuItem", {{"id", "added"}, {"text", "Añadido"}})});
  ops.value("menu|remove", {{"rid", menu}, {"item", top}});
  EXPECT_TRUE(shows("Más 更多{[ ]wrap__lines|-|Deeper{Tiefer é 🐚|Añadido}}")) << shown;
  EXPECT_TRUE(spin_until([&] { return watcher.announced_after(before); }));
  ops.events.clear();
  EXPECT_TRUE(watcher.click_menu(ids["Añadido"], path.c_str()));
  ASSERT_TRUE(spin_until([&] { return !ops.events.empty(); }));
  EXPECT_EQ(ops.events.back().second, "\"added\"");

  // A check item turned over in a popup of the same menu shows so in the tray.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkWidget* popup = build_gtk_menu(*ops.state.get<MenuNode>(menu), ops.app, nullptr, nullptr);
  ASSERT_NE(popup, nullptr);
  GList* top_items = gtk_container_get_children(GTK_CONTAINER(popup));
  GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(top_items->data));
  GList* nested = gtk_container_get_children(GTK_CONTAINER(submenu));
  gtk_menu_item_activate(GTK_MENU_ITEM(nested->data));
  g_list_free(nested);
  g_list_free(top_items);
  g_object_unref(popup);
  EXPECT_TRUE(shows("Más 更多{[x]wrap__lines|-|Deeper{Tiefer é 🐚|Añadido}}")) << shown;

  // An icon item shows its image, and loses it when the page takes it away.
  const auto image = ops.value(
      "image|new", {{"rgba", std::vector<int>(40 * 20 * 4, 200)}, {"width", 40}, {"height", 20}});
  const auto picture = new_item(ops, "Icon", {{"text", "Bild"}, {"icon", image}});
  append(ops, menu, {picture});
  EXPECT_TRUE(shows("Más 更多{[x]wrap__lines|-|Deeper{Tiefer é 🐚|Añadido}}|*Bild")) << shown;
  ops.value("menu|set_icon", {{"rid", picture}, {"icon", nullptr}});
  EXPECT_TRUE(shows("Más 更多{[x]wrap__lines|-|Deeper{Tiefer é 🐚|Añadido}}|Bild")) << shown;
}

// Menus at and just past the popup's bounds: 16 levels, 1000 items in all (a submenu reached
// twice counts twice). Past them the call is refused and the tray keeps what it showed; a
// change that grows a shown menu past them leaves the export as it was.
TEST_F(Tray, APagesTrayMenuKeepsThePopupsBounds) {
  Watcher watcher;
  OpRunner ops;
  const auto first = new_item(ops, "Menu");
  append(ops, first, {new_item(ops, "MenuItem", {{"text", "Erst"}})});
  const std::string path =
      page_menu_path(watcher, ops, {{"id", "bounded"}, {"menu", first}, {"tooltip", "Grenzen"}});
  ASSERT_FALSE(path.empty());
  const auto tray = ops.value("tray|get_by_id", {{"id", "bounded"}});
  ASSERT_TRUE(spin_until([&] { return watcher.layout(path.c_str()) == "Erst"; }));

  // A chain of `levels` nested items ending in a plain one; its deepest submenu.
  const auto chain = [&](int levels, std::uint32_t& deepest) {
    const auto menu = new_item(ops, "Menu");
    deepest = menu;
    for (int level = 1; level < levels; ++level) {
      const auto sub = new_item(ops, "Submenu", {{"text", "L" + std::to_string(level)}});
      append(ops, deepest, {sub});
      deepest = sub;
    }
    append(ops, deepest, {new_item(ops, "MenuItem", {{"text", "Grund"}})});
    return menu;
  };
  // A menu of two submenus holding the same `each` items.
  const auto wide = [&](int each) {
    const auto menu = new_item(ops, "Menu");
    const auto sub = new_item(ops, "Submenu", {{"text", "Breit"}});
    std::vector<std::uint32_t> items;
    for (int i = 0; i < each; ++i) items.push_back(new_item(ops, "MenuItem", {{"text", "x"}}));
    append(ops, sub, items);
    append(ops, menu, {sub, sub});
    return menu;
  };
  std::uint32_t deepest = 0, unused = 0;
  const std::pair<std::uint32_t, bool> CASES[] = {{chain(17, unused), false},
                                                  {wide(500), false},
                                                  {wide(499), true},
                                                  {chain(16, deepest), true}};
  std::string last = "Erst";
  for (const auto& [menu, fits] : CASES) {
    SCOPED_TRACE(menu);
    if (fits) {
      ops.value("tray|set_menu", {{"rid", tray}, {"menu", menu}});
      ASSERT_TRUE(spin_until([&] { return watcher.layout(path.c_str()) != last; }));
      last = watcher.layout(path.c_str());
    } else {
      EXPECT_EQ(ops.refusal("tray|set_menu", {{"rid", tray}, {"menu", menu}}), menu_bounds_error());
      EXPECT_EQ(watcher.layout(path.c_str()), last);
    }
  }
  EXPECT_EQ(std::count(last.begin(), last.end(), '{'), 15);
  EXPECT_TRUE(last.ends_with("{Grund" + std::string(15, '}'))) << last;
  const auto too_deep = new_item(ops, "Submenu", {{"text", "Zu tief"}});
  append(ops, too_deep, {new_item(ops, "MenuItem", {{"text", "Boden"}})});
  append(ops, deepest, {too_deep});
  EXPECT_EQ(watcher.layout(path.c_str()), last);
  EXPECT_EQ(ops.refusal("tray|new", {{"options", {{"menu", wide(500)}}}}), menu_bounds_error());
}

}  // namespace
}  // namespace nusk::shell
