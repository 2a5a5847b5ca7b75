/*
 * Turns a page's request into a GTK drag and keeps the call open until that drag is over. The
 * handler checks the files and the icon through the policy, finds the window by its label, and
 * makes sure that a button is pressed and no other drag is running. It then allocates a Drag,
 * which the three signal callbacks share through their user data. GTK asks for the URIs during the
 * drag, a failure sets a flag, and the end of the drag queues the cleanup that answers the call
 * and frees the Drag.
 */
#include "shell/drag.hpp"

#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "shell/acl.hpp"
#include "shell/call.hpp"
#include "shell/core_ops/image.hpp"

namespace nusk::shell {

namespace {

// The largest icon side shown under the pointer; larger images are scaled down.
constexpr std::uint32_t MAX_ICON_SIDE = 256;

constexpr const char* NO_PRESSED_POINTER =
    "The drag could not start: no pointer is pressed over the window";

// One drag under way: what it hands out and the call to answer.
struct Drag {
  // Kept for the whole drag, because GTK asks for the data later and may ask more than once.
  std::vector<std::string> uris;
  Responder responder;
  GtkWidget* source = nullptr;
  // Zero means not connected, and end_drag skips such entries.
  gulong handlers[3] = {0, 0, 0};
  bool failed = false;
};

// Set once GTK has begun a drag and cleared in end_drag; while it is set, a new start_drag is
// rejected.
Drag* current_drag = nullptr;  // main thread only

// Toplevels without a label, such as dialogs, are passed over, and null means that no window
// matched. GTK hands over the list but not the widgets in it, so just the list is freed.
GtkWidget* window_of(const std::string& label) {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it; it = it->next) {
    const auto* carried =
        static_cast<const char*>(g_object_get_data(G_OBJECT(it->data), WINDOW_LABEL_KEY));
    if (carried && label == carried) found = GTK_WIDGET(it->data);
  }
  g_list_free(windows);
  return found;
}

// The icon's pixels under the image bound (its size read from the header and refused before
// any pixel is decoded), scaled down to MAX_ICON_SIDE.
std::expected<GdkPixbuf*, std::string> icon_pixbuf(const std::string& bytes) {
  // The caller owns the pixbuf returned from here and has to unref it on each way out.
  auto image = image_from_bytes(bytes);
  if (!image) return std::unexpected(image.error());
  return image_pixbuf(image_fitted(*image, MAX_ICON_SIDE));
}

// The mouse buttons pressed now over `window`'s display, as a drag's button number (0: none).
guint pressed_button(GtkWidget* window) {
  // A window that is not realised reports no button. When several are held the lowest number wins,
  // so buttons 1 and 3 together give 1.
  GdkWindow* gdk = gtk_widget_get_window(window);
  GdkSeat* seat = gdk ? gdk_display_get_default_seat(gdk_window_get_display(gdk)) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return 0;
  GdkModifierType state{};
  gdk_window_get_device_position(gdk, pointer, nullptr, nullptr, &state);
  const std::pair<GdkModifierType, guint> BUTTONS[] = {
      {GDK_BUTTON1_MASK, 1}, {GDK_BUTTON2_MASK, 2}, {GDK_BUTTON3_MASK, 3}};
  for (const auto& [mask, button] : BUTTONS) {
    if (state & mask) return button;
  }
  return 0;
}

// The handlers carry `drag` as their user data, so they must be disconnected before it is deleted,
// or a later drag from the same window would call them with a dangling pointer.
void end_drag(Drag* drag) {
  for (gulong handler : drag->handlers) {
    if (handler) g_signal_handler_disconnect(drag->source, handler);
  }
  drag->responder.resolve(drag->failed ? R"({"result":"cancelled"})" : R"({"result":"dropped"})");
  if (current_drag == drag) current_drag = nullptr;
  delete drag;
}

// GTK expects a null-terminated array. Its entries point into the Drag's own strings, and GTK
// encodes them into the selection during the call, so the array may go afterwards.
void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer self) {
  auto* drag = static_cast<Drag*>(self);
  std::vector<gchar*> uris;
  for (auto& uri : drag->uris) uris.push_back(uri.data());
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(data, uris.data());
}

// Just records the outcome; the call is answered after "drag-end", which follows a failure too.
gboolean on_failed(GtkWidget*, GdkDragContext*, GtkDragResult, gpointer self) {
  static_cast<Drag*>(self)->failed = true;
  return FALSE;  // no animation back to the window
}

void on_end(GtkWidget*, GdkDragContext*, gpointer self) {
  auto* drag = static_cast<Drag*>(self);
  // The drop's own answer may still be on its way; the drag is over for this window.
  g_idle_add(
      +[](gpointer data) -> gboolean {
        // Frees the Drag, so the source has to be removed after this single run.
        end_drag(static_cast<Drag*>(data));
        return G_SOURCE_REMOVE;
      },
      drag);
}

// All or nothing: the first entry that fails ends the call, and no partial list is returned.
std::expected<std::vector<std::string>, std::string> files_of(const nlohmann::json& args,
                                                              const DragPolicy& policy) {
  const auto item = args.is_object() ? args.find("item") : args.end();
  if (item == args.end() || !item->is_array() || item->empty()) {
    return std::unexpected(std::string("start_drag needs \"item\": a list of files"));
  }
  if (item->size() > MAX_DRAG_FILES) {
    return std::unexpected("start_drag takes at most " + std::to_string(MAX_DRAG_FILES) + " files");
  }
  std::vector<std::string> uris;
  for (const auto& entry : *item) {
    if (!entry.is_string()) return std::unexpected(std::string("start_drag: a file is not a path"));
    auto allowed = policy.file(entry.get<std::string>());
    if (!allowed)
      return std::unexpected("Cannot drag " + entry.get<std::string>() + ": " + allowed.error());
    gchar* uri = g_filename_to_uri(allowed->c_str(), nullptr, nullptr);
    if (!uri) return std::unexpected("Cannot drag " + *allowed + ": not an absolute path");
    uris.emplace_back(uri);
    g_free(uri);
  }
  return uris;
}

}  // namespace

PluginHandler drag_plugin(DragPolicy policy) {
  return [policy = std::move(policy)](Call& call, const Admitted& admitted) {
    if (admitted.command != "start_drag")
      return call.responder.reject(not_available_text(call.command));
    const nlohmann::json args = std::holds_alternative<nlohmann::json>(call.args)
                                    ? std::get<nlohmann::json>(call.args)
                                    : nlohmann::json::object();
    auto uris = files_of(args, policy);
    if (!uris) return call.responder.reject(uris.error());
    GdkPixbuf* icon = nullptr;
    // Looking up a key is fine here, because files_of succeeds just for an object.
    if (auto image = args.find("image"); image != args.end() && !image->is_null()) {
      if (!image->is_string()) return call.responder.reject("start_drag: the image is not a path");
      auto bytes = policy.icon(image->get<std::string>());
      if (!bytes) return call.responder.reject("Cannot use the drag image: " + bytes.error());
      auto made = icon_pixbuf(*bytes);
      if (!made) return call.responder.reject("Cannot use the drag image: " + made.error());
      icon = *made;
    }
    GtkWidget* window = window_of(call.window_label);
    // A drag that no pressed button began would never end by itself: the next click anywhere
    // would drop the files there.
    const guint button = window ? pressed_button(window) : 0;
    if (!window || current_drag || !button) {
      if (icon) g_object_unref(icon);
      return call.responder.reject(!window        ? "window not found: " + call.window_label
                                   : current_drag ? "A drag is already under way"
                                                  : std::string(NO_PRESSED_POINTER));
    }
    // The responder is copied in, since the answer is sent long after this handler has returned.
    auto* drag = new Drag{std::move(*uris), call.responder, window};
    drag->handlers[0] = g_signal_connect(window, "drag-data-get", G_CALLBACK(on_data_get), drag);
    drag->handlers[1] = g_signal_connect(window, "drag-failed", G_CALLBACK(on_failed), drag);
    drag->handlers[2] = g_signal_connect(window, "drag-end", G_CALLBACK(on_end), drag);
    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_uri_targets(targets, 0);
    // Copy is the one action offered, so a target is not invited to move the files. With no event
    // and -1 for both coordinates, GTK starts from the pointer's current position.
    GdkDragContext* context =
        gtk_drag_begin_with_coordinates(window, targets, GDK_ACTION_COPY, button, nullptr, -1, -1);
    gtk_target_list_unref(targets);
    // No drag began, so no "drag-end" can be relied on to clean up: the handlers, the icon and the
    // Drag are released here, and the call is rejected rather than resolved as cancelled.
    if (!context) {
      drag->failed = true;
      for (gulong& handler : drag->handlers)
        g_signal_handler_disconnect(window, std::exchange(handler, 0));
      if (icon) g_object_unref(icon);
      drag->responder.reject(NO_PRESSED_POINTER);
      delete drag;
      return;
    }
    current_drag = drag;
    if (icon) {
      // GTK takes its own reference to the icon, so ours is dropped right after. The 0, 0 hot spot
      // puts the image's top left corner at the pointer.
      gtk_drag_set_icon_pixbuf(context, icon, 0, 0);
      g_object_unref(icon);
    } else {
      gtk_drag_set_icon_default(context);
    }
  };
}

}  // namespace nusk::shell
