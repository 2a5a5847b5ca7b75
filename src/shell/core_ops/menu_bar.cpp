// The windows' menu bars: a menu the page set as a window's menu, or as the application's (for
// every window without a menu of its own), shown as a GTK menu bar above the window's content,
// with the menu's items, accelerators and events as its popups have them. A bar is built afresh
// from its menu after every change, on the next turn of the loop (before the change's answer
// reaches the page), so that no item is taken away while its own activation still runs. Main thread
// only.
#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "shell/core_ops/menu.hpp"

namespace nusk::shell {

namespace {

constexpr const char* BAR_KEY = "nusk-menu-bar";
constexpr const char* ACCELS_KEY = "nusk-menu-bar-accels";
constexpr const char* SHOWN_KEY = "nusk-menu-bar-window";

// What a window that shows a bar keeps, on the window itself: it goes with the window, and
// the application it holds is never kept past the program's end by a static.
struct Shown {
  GtkWidget* window;
  std::string label;
  AppHandle app;
};

struct Bars {
  std::shared_ptr<MenuNode> app_menu;
  std::map<std::string, std::shared_ptr<MenuNode>> window_menus;  // by window label
  std::set<GtkWidget*> shown;  // the windows whose bar follows the menus
  bool refresh_queued = false;
};

Bars& bars() {
  static Bars state;  // main thread only
  return state;
}

// The menu that the window `label` shows: its own, or else the application's.
std::shared_ptr<MenuNode> menu_of(const std::string& label) {
  auto own = bars().window_menus.find(label);
  return own != bars().window_menus.end() ? own->second : bars().app_menu;
}

// The box that holds the window's web view, where the bar goes above it; null when the window
// is not there (any more) or holds its view otherwise.
GtkWidget* content_box(const NativeWindow& native) {
  if (!native.window || !native.view) return nullptr;
  GtkWidget* parent = gtk_widget_get_parent(native.view);
  return parent && GTK_IS_BOX(parent) ? parent : nullptr;
}

// Shows in the window `label` the menu it has now, in place of the bar it showed; false when
// the menu is past the bounds, and then the bar shown stays as it was.
bool show(const std::string& label, const AppHandle& app) {
  const NativeWindow native = app.backend().native_window(label);
  GtkWidget* box = content_box(native);
  if (!box) return true;
  auto menu = menu_of(label);
  GtkWidget* bar = nullptr;
  GtkAccelGroup* accels = gtk_accel_group_new();
  if (menu) {
    bar = build_gtk_menu_bar(*menu, app, native.window, native.view, accels);
    if (!bar) {
      g_object_unref(accels);
      return false;
    }
  }
  if (auto* old = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(box), BAR_KEY))) {
    auto* old_accels = static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(old), ACCELS_KEY));
    if (old_accels) gtk_window_remove_accel_group(GTK_WINDOW(native.window), old_accels);
    gtk_widget_destroy(old);
    g_object_set_data(G_OBJECT(box), BAR_KEY, nullptr);
  }
  if (bar) {
    gtk_window_add_accel_group(GTK_WINDOW(native.window), accels);
    g_object_set_data_full(G_OBJECT(bar), ACCELS_KEY, g_object_ref(accels), g_object_unref);
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    g_object_set_data(G_OBJECT(box), BAR_KEY, bar);
    g_object_unref(bar);  // the box holds it
  }
  g_object_unref(accels);
  return true;
}

}  // namespace

std::expected<std::shared_ptr<MenuNode>, std::string> set_menu_bar(const AppHandle& app,
                                                                   const std::string& label,
                                                                   std::shared_ptr<MenuNode> menu,
                                                                   bool window_menu) {
  auto& slot = window_menu ? bars().window_menus[label] : bars().app_menu;
  auto previous = std::exchange(slot, std::move(menu));
  if (!show(label, app)) {
    slot = previous;
    return std::unexpected(menu_bounds_error());
  }
  GtkWidget* window = app.backend().native_window(label).window;
  if (window && bars().shown.insert(window).second) {
    g_object_set_data_full(G_OBJECT(window), SHOWN_KEY, new Shown{window, label, app},
                           [](gpointer data) {
                             auto* gone = static_cast<Shown*>(data);
                             bars().shown.erase(gone->window);
                             delete gone;
                           });
  }
  return previous;
}

void refresh_menu_bars() {
  if (bars().shown.empty() || bars().refresh_queued) return;
  bars().refresh_queued = true;
  // At the priority of the calls' answers, and so before the answer of the call that made the
  // change: a page that was answered sees the bar changed.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer) -> gboolean {
        bars().refresh_queued = false;
        for (GtkWidget* window : bars().shown) {
          const auto* shown =
              static_cast<const Shown*>(g_object_get_data(G_OBJECT(window), SHOWN_KEY));
          if (shown) (void)show(shown->label, shown->app);
        }
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

}  // namespace nusk::shell
