// plugin:webview — the web views (one per window, labelled as its window), their place and
// size within the window, and WebKit's inspector, which opens only where devtools are allowed
// (test mode, or a debug build).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/call.hpp"
#include "shell/core_ops/core_ops.hpp"
#include "shell/core_ops/gtk_window.hpp"

namespace nusk::shell {

namespace {

#ifdef NDEBUG
constexpr bool DEBUG_BUILD = false;
#else
constexpr bool DEBUG_BUILD = true;
#endif

// The view's allocation: where it lies in its window and how large it is.
GtkAllocation allocation(const GtkTarget& t) {
  GtkAllocation area{};
  gtk_widget_get_allocation(t.view, &area);
  return area;
}

const CoreOp WEBVIEW_OPS[] = {
    {"get_all_webviews",
     [](CoreCall& op) {
       if (!gtk_target(op)) return;
       const std::string label = json_string(op.call.window_label);
       op.done("[{\"label\":" + label + ",\"windowLabel\":" + label + "}]");
     }},
    {"webview_position",
     [](CoreCall& op) {
       if (auto t = gtk_target(op)) {
         const auto area = allocation(*t);
         op.done(position_json(area.x, area.y));
       }
     }},
    {"webview_size",
     [](CoreCall& op) {
       if (auto t = gtk_target(op)) {
         const auto area = allocation(*t);
         op.done(size_json(area.width, area.height));
       }
     }},
    {"internal_toggle_devtools",
     [](CoreCall& op) {
       auto t = gtk_target(op);
       if (!t) return;
       if (!t->devtools && !DEBUG_BUILD) {
         return op.refuse("the inspector is only available in test mode or a debug build");
       }
       auto* view = WEBKIT_WEB_VIEW(t->view);
       WebKitSettings* settings = webkit_web_view_get_settings(view);
       webkit_settings_set_enable_developer_extras(settings, TRUE);
       WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
       const bool open = g_object_get_data(G_OBJECT(view), "nusk-inspector-open") != nullptr;
       if (open) {
         webkit_web_inspector_close(inspector);
       } else {
         webkit_web_inspector_show(inspector);
       }
       g_object_set_data(G_OBJECT(view), "nusk-inspector-open", open ? nullptr : view);
       op.done(open ? "false" : "true");  // whether it is open now
     }},
};

}  // namespace

std::span<const CoreOp> webview_ops() { return WEBVIEW_OPS; }

}  // namespace nusk::shell
