// plugin:window — moving (a drag, or a position within a monitor's work area), resizing (a drag
// from an edge, or a size no larger than the monitors' work area), minimising, maximising in
// turn and closing the calling window, and reading its state, its monitors and the pointer, as
// GTK and GDK report them.
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/call.hpp"
#include "shell/core_ops/core_ops.hpp"
#include "shell/core_ops/gtk_window.hpp"

namespace nusk::shell {

// Looks the window up by the caller's label and, when there is none, answers with the refusal
// itself. A caller that gets nullopt must therefore simply return, since answering again would
// give the same call two answers.
std::optional<GtkTarget> gtk_target(CoreCall& op) {
  const NativeWindow native = op.app.backend().native_window(op.call.window_label);
  if (!native.window) {
    op.refuse("window not found: " + op.call.window_label);
    return std::nullopt;
  }
  return GtkTarget{native.window, GTK_WINDOW(native.window), native.view, native.devtools};
}

// Both values are plain integers, so the text needs no quoting or escaping; 10 and -5 give
// {"x":10,"y":-5}.
std::string position_json(int x, int y) {
  return "{\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) + "}";
}

std::string size_json(int width, int height) {
  return "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) + "}";
}

// A null monitor becomes the JSON null, so callers can pass on a GDK lookup that found nothing
// without testing it first. The scale factor is an integer in GDK and gets ".0" appended, so 2 is
// written as 2.0 and reads as a fractional number.
std::string monitor_json(GdkMonitor* monitor) {
  if (!monitor) return "null";
  GdkRectangle area{}, work{};
  gdk_monitor_get_geometry(monitor, &area);
  gdk_monitor_get_workarea(monitor, &work);
  // GDK may know no model for a monitor. The name is then an unquoted null rather than a string,
  // and the null pointer never reaches json_string.
  const char* model = gdk_monitor_get_model(monitor);
  return "{\"name\":" + (model ? json_string(model) : std::string("null")) +
         ",\"size\":" + size_json(area.width, area.height) +
         ",\"position\":" + position_json(area.x, area.y) +
         ",\"workArea\":{\"position\":" + position_json(work.x, work.y) +
         ",\"size\":" + size_json(work.width, work.height) + "}" +
         ",\"scaleFactor\":" + std::to_string(gdk_monitor_get_scale_factor(monitor)) + ".0}";
}

namespace {

// The match is exact and case-sensitive. A name outside the table is not an error but falls
// through to the south-east corner, so "east" resizes from there while "East" takes the right
// edge.
GdkWindowEdge resize_edge(std::string_view name) {
  static const std::pair<std::string_view, GdkWindowEdge> EDGES[] = {
      {"East", GDK_WINDOW_EDGE_EAST},
      {"North", GDK_WINDOW_EDGE_NORTH},
      {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST},
      {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
      {"South", GDK_WINDOW_EDGE_SOUTH},
      {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST},
      {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST},
      {"West", GDK_WINDOW_EDGE_WEST}};
  for (const auto& [text, edge] : EDGES) {
    if (text == name) return edge;
  }
  return GDK_WINDOW_EDGE_SOUTH_EAST;
}

// The pointer's position on the screen, for a drag that starts where the pointer is.
std::pair<int, int> pointer_position(GtkWidget* window) {
  // The coordinates stay 0, 0 when the display has no seat or the seat has no pointer, so callers
  // always get a usable pair.
  int x = 0, y = 0;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window));
  if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
    gdk_device_get_position(pointer, nullptr, &x, &y);
  }
  return {x, y};
}

// The work areas of the display's monitors (the screen less its panels and docks).
std::vector<GdkRectangle> work_areas(GtkWidget* widget) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  std::vector<GdkRectangle> areas;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkRectangle work{};
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &work);
    areas.push_back(work);
  }
  return areas;
}

// The smallest rectangle holding all of `areas` (empty for none).
GdkRectangle bounds(const std::vector<GdkRectangle>& areas) {
  // front() on an empty vector is undefined, so this test has to come first. The zero-sized result
  // then makes set_size refuse whatever it is asked for.
  if (areas.empty()) return {};
  GdkRectangle all = areas.front();
  // GDK allows the destination to be one of the sources, so the rectangle can grow in place. Areas
  // of 1920 x 1040 at 0, 0 and 1280 x 1024 at 1920, 0 give 3200 x 1040.
  for (const GdkRectangle& area : areas) gdk_rectangle_union(&all, &area, &all);
  return all;
}

std::string json_flag(bool value) { return value ? "true" : "false"; }

// A widget that is not realised has no GdkWindow yet. It counts as having no state flags, so each
// state_flag query then answers false.
GdkWindowState window_state(GtkWidget* widget) {
  GdkWindow* gdk = gtk_widget_get_window(widget);
  return gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
}

// Runs `f` on the calling window, answering what it returns (a JSON text).
template <typename F>
void on_window(CoreCall& op, F f) {
  // The text `f` returns goes out as the answer, so `f` must return finished JSON and must not
  // answer `op` itself. It runs before this function returns, which is why callers may capture
  // their locals by reference. With no window, `f` is not run and gtk_target has already refused.
  if (auto target = gtk_target(op)) op.done(f(*target));
}

// Maximising is a request that the window manager carries out later, so the answer is a plain null
// and doesn't tell the new state; is_maximized reads that.
void toggle_maximize(CoreCall& op) {
  on_window(op, [](GtkTarget& t) {
    if (gtk_window_is_maximized(t.window)) {
      gtk_window_unmaximize(t.window);
    } else {
      gtk_window_maximize(t.window);
    }
    return std::string("null");
  });
}

void position(CoreCall& op) {
  on_window(op, [](GtkTarget& t) {
    int x = 0, y = 0;
    gtk_window_get_position(t.window, &x, &y);
    return position_json(x, y);
  });
}

void size(CoreCall& op) {
  on_window(op, [](GtkTarget& t) {
    int width = 0, height = 0;
    gtk_window_get_size(t.window, &width, &height);
    return size_json(width, height);
  });
}

// Lists the monitors in GDK's index order, with a comma before each one but the first. A display
// without monitors gives "[]".
void monitors(CoreCall& op) {
  on_window(op, [](GtkTarget& t) {
    GdkDisplay* display = gtk_widget_get_display(t.widget);
    std::string out = "[";
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      if (i) out += ",";
      out += monitor_json(gdk_display_get_monitor(display, i));
    }
    return out + "]";
  });
}

// A window state flag as GDK keeps it.
template <GdkWindowState FLAG>
void state_flag(CoreCall& op) {
  // The mask leaves either zero or the flag's own bit, and the conversion to bool turns any
  // non-zero value into true. Having the flag as a template argument makes each instance a plain
  // function that can stand in the table.
  on_window(op, [](GtkTarget& t) { return json_flag(window_state(t.widget) & FLAG); });
}

// Whether a theme name ("Adwaita:dark", "Adwaita-dark", "Yaru-dark") names a dark variant.
bool dark_name(std::string_view name) { return name.ends_with(":dark") || name.ends_with("-dark"); }

// "dark" when the theme in force is a dark one. GTK_THEME, when set, is the theme GTK loads
// over any setting ("NAME" or "NAME:VARIANT"); otherwise the settings' theme name and their
// preference for a dark variant decide.
std::string theme(GtkWidget* widget) {
  // An empty variable counts as unset. Otherwise its name alone decides and the settings are not
  // read: "Adwaita:dark" gives dark and "Adwaita" gives light, even if the settings prefer dark.
  if (const char* forced = std::getenv("GTK_THEME"); forced && *forced) {
    return dark_name(forced) ? "\"dark\"" : "\"light\"";
  }
  GtkSettings* settings = gtk_settings_get_for_screen(gtk_widget_get_screen(widget));
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  // g_object_get hands back a newly allocated copy of the theme name, which has to be freed here
  // once it has been compared. The name may stay null, which both the test below and g_free
  // accept.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name,
               nullptr);
  const bool dark = prefer_dark || (name && dark_name(name));
  g_free(name);
  return dark ? "\"dark\"" : "\"light\"";
}

// Maps each operation's name to the function that answers it. The functions capture nothing and
// take all they need from `op`, and some serve two names. An entry that uses on_window leaves the
// answer to it; the others must answer on each of their own paths.
const CoreOp WINDOW_OPS[] = {
    // Answered before the window goes: closing the main window ends the program.
    {"close",
     [](CoreCall& op) {
       if (auto t = gtk_target(op)) {
         op.done();
         gtk_window_close(t->window);
       }
     }},
    {"minimize",
     [](CoreCall& op) {
       on_window(op, [](GtkTarget& t) {
         gtk_window_iconify(t.window);
         return std::string("null");
       });
     }},
    {"toggle_maximize", toggle_maximize},
    {"internal_toggle_maximize", toggle_maximize},
    {"start_dragging",
     [](CoreCall& op) {
       // GTK wants the start point in screen coordinates, which is what pointer_position gives.
       // The window manager takes over the drag from here, so the answer goes out once the drag
       // has been requested, not when it ends.
       on_window(op, [](GtkTarget& t) {
         auto [x, y] = pointer_position(t.widget);
         gtk_window_begin_move_drag(t.window, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
         return std::string("null");
       });
     }},
    {"start_resize_dragging",
     [](CoreCall& op) {
       // Without a "value" the drag takes the bottom right corner. A value that string_arg turns
       // down is refused with its error, while a string that names no edge is accepted and
       // resize_edge maps it to the same corner.
       std::string edge = "SouthEast";
       if (has_arg(op.args, "value")) {
         auto given = string_arg(op.args, "value");
         if (!given) return op.refuse(given.error());
         edge = *given;
       }
       on_window(op, [&](GtkTarget& t) {
         auto [x, y] = pointer_position(t.widget);
         gtk_window_begin_resize_drag(t.window, resize_edge(edge), GDK_BUTTON_PRIMARY, x, y,
                                      GDK_CURRENT_TIME);
         return std::string("null");
       });
     }},
    {"set_position",
     [](CoreCall& op) {
       // The arguments are checked before the window is looked up, so a call with bad arguments is
       // refused for those even when its window is also missing.
       auto x = coordinate_arg(op.args, "x"), y = coordinate_arg(op.args, "y");
       if (!x || !y) return op.refuse("set_position needs numbers x and y");
       auto t = gtk_target(op);
       if (!t) return;
       const auto areas = work_areas(t->widget);
       // Each work area is tested by itself, because a rectangle around all of them would also
       // admit gaps between monitors of different sizes. The far edges are exclusive: on an area
       // 1920 wide starting at 0, x = 1919 is inside and x = 1920 belongs to a neighbour, if there
       // is one. Just the requested point is tested, not the window's full extent.
       const bool on_screen = std::any_of(areas.begin(), areas.end(), [&](const GdkRectangle& a) {
         return *x >= a.x && *x < a.x + a.width && *y >= a.y && *y < a.y + a.height;
       });
       if (!on_screen) {
         return op.refuse("set_position: " + std::to_string(*x) + ", " + std::to_string(*y) +
                          " lies in no monitor's work area");
       }
       gtk_window_move(t->window, *x, *y);
       op.done();
     }},
    {"set_size",
     [](CoreCall& op) {
       auto width = number_arg(op.args, "width"), height = number_arg(op.args, "height");
       // Every comparison with NaN is false, so it fails this test without a check of its own. The
       // lower limit keeps a fraction such as 0.5 from being cut to 0, a size GTK doesn't accept,
       // and the upper limit keeps the later cast to int within range.
       const auto fits = [](double side) { return side >= 1 && side <= G_MAXSHORT; };  // not NaN
       if (!width || !height || !fits(*width) || !fits(*height)) {
         return op.refuse("set_size needs positive numbers width and height");
       }
       auto t = gtk_target(op);
       if (!t) return;
       // The limit spans the monitors together, so a window may be wider than any single one: two
       // areas side by side, 1920 and 1280 wide, allow 3200.
       const GdkRectangle all = bounds(work_areas(t->widget));
       // The casts drop the fraction, so 800.9 becomes 800, and the comparison and the resize
       // below both use the whole number.
       const int w = static_cast<int>(*width), h = static_cast<int>(*height);
       if (w > all.width || h > all.height) {
         return op.refuse("set_size: " + std::to_string(w) + " x " + std::to_string(h) +
                          " is larger than the monitors' work area (" + std::to_string(all.width) +
                          " x " + std::to_string(all.height) + ")");
       }
       gtk_window_resize(t->window, w, h);
       op.done();
     }},
    {"outer_position", position},
    {"inner_position", position},
    {"outer_size", size},
    {"inner_size", size},
    {"is_maximized",
     [](CoreCall& op) {
       on_window(op, [](GtkTarget& t) { return json_flag(gtk_window_is_maximized(t.window)); });
     }},
    {"is_minimized", state_flag<GDK_WINDOW_STATE_ICONIFIED>},
    {"is_fullscreen", state_flag<GDK_WINDOW_STATE_FULLSCREEN>},
    {"is_always_on_top", state_flag<GDK_WINDOW_STATE_ABOVE>},
    {"is_decorated",
     [](CoreCall& op) {
       on_window(op, [](GtkTarget& t) { return json_flag(gtk_window_get_decorated(t.window)); });
     }},
    {"is_resizable",
     [](CoreCall& op) {
       on_window(op, [](GtkTarget& t) { return json_flag(gtk_window_get_resizable(t.window)); });
     }},
    // GTK has no separate switch: a window that can be resized can be maximised.
    {"is_maximizable",
     [](CoreCall& op) {
       on_window(op, [](GtkTarget& t) { return json_flag(gtk_window_get_resizable(t.window)); });
     }},
    {"is_minimizable",
     [](CoreCall& op) {
       // The answer is derived from the window's type hint: a normal window counts as minimisable,
       // while one hinted as a dialog, for example, does not.
       on_window(op, [](GtkTarget& t) {
         return json_flag(gtk_window_get_type_hint(t.window) == GDK_WINDOW_TYPE_HINT_NORMAL);
       });
     }},
    {"is_closable",
     [](CoreCall& op) {
       on_window(op, [](GtkTarget& t) { return json_flag(gtk_window_get_deletable(t.window)); });
     }},
    {"is_enabled",
     [](CoreCall& op) {
       on_window(op, [](GtkTarget& t) { return json_flag(gtk_widget_is_sensitive(t.widget)); });
     }},
    {"is_visible",
     [](CoreCall& op) {
       // This is the widget's own shown or hidden flag. A minimised window still has it set, so
       // is_minimized has to be asked separately.
       on_window(op, [](GtkTarget& t) { return json_flag(gtk_widget_get_visible(t.widget)); });
     }},
    {"is_focused",
     [](CoreCall& op) {
       on_window(op, [](GtkTarget& t) { return json_flag(gtk_window_is_active(t.window)); });
     }},
    {"scale_factor",
     [](CoreCall& op) {
       on_window(op, [](GtkTarget& t) {
         // GTK's scale is a whole number, and ".0" is appended as in monitor_json, so both report
         // the scale in the same form.
         return std::to_string(gtk_widget_get_scale_factor(t.widget)) + ".0";
       });
     }},
    {"title",
     [](CoreCall& op) {
       on_window(op, [](GtkTarget& t) {
         const char* title = gtk_window_get_title(t.window);
         return json_string(title ? title : "");
       });
     }},
    {"theme", [](CoreCall& op) { on_window(op, [](GtkTarget& t) { return theme(t.widget); }); }},
    {"cursor_position",
     [](CoreCall& op) {
       on_window(op, [](GtkTarget& t) {
         auto [x, y] = pointer_position(t.widget);
         return position_json(x, y);
       });
     }},
    {"available_monitors", monitors},
    {"current_monitor",
     [](CoreCall& op) {
       on_window(op, [](GtkTarget& t) {
         // GDK finds the monitor through the GdkWindow, which exists once the widget is realised;
         // before that the answer is null.
         GdkWindow* gdk = gtk_widget_get_window(t.widget);
         if (!gdk) return std::string("null");
         return monitor_json(
             gdk_display_get_monitor_at_window(gtk_widget_get_display(t.widget), gdk));
       });
     }},
    {"primary_monitor",
     [](CoreCall& op) {
       on_window(op, [](GtkTarget& t) {
         // A display need not have a primary monitor. GDK then returns null, which monitor_json
         // writes as the JSON null.
         return monitor_json(gdk_display_get_primary_monitor(gtk_widget_get_display(t.widget)));
       });
     }},
    {"monitor_from_point",
     [](CoreCall& op) {
       auto x = coordinate_arg(op.args, "x"), y = coordinate_arg(op.args, "y");
       if (!x || !y) return op.refuse("monitor_from_point needs numbers x and y");
       on_window(op, [&](GtkTarget& t) {
         GdkDisplay* display = gtk_widget_get_display(t.widget);
         const int px = *x, py = *y;
         for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
           GdkMonitor* monitor = gdk_display_get_monitor(display, i);
           GdkRectangle area{};
           gdk_monitor_get_geometry(monitor, &area);
           // This compares with the monitor's full geometry, not its work area, so a point on a
           // panel is found here although set_position would refuse it. Where monitors overlap, as
           // when mirrored, the first in GDK's order is returned.
           if (px >= area.x && px < area.x + area.width && py >= area.y &&
               py < area.y + area.height) {
             return monitor_json(monitor);
           }
         }
         return std::string("null");  // a point on no monitor
       });
     }},
    {"get_all_windows",
     [](CoreCall& op) {
       // The program has the one window; its label is the caller's when it exists.
       on_window(op, [&](GtkTarget&) { return "[" + json_string(op.call.window_label) + "]"; });
     }},
    // Android's activity and iOS's scene: a desktop window has neither.
    {"activity_name",
     [](CoreCall& op) { op.refuse("activity_name is only available on Android"); }},
    {"scene_identifier",
     [](CoreCall& op) { op.refuse("scene_identifier is only available on iOS"); }},
};

}  // namespace

// The span points into an array with static storage, so it stays valid after the call and the
// caller has nothing to free.
std::span<const CoreOp> window_ops() { return WINDOW_OPS; }

}  // namespace nusk::shell
