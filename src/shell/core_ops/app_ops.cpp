// plugin:app — the application's identity, how it was installed, and the listeners of
// application events (none of which occur on a desktop: they are kept, and never called).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "shell/app.hpp"
#include "shell/call.hpp"
#include "shell/core_ops/core_ops.hpp"
#include "shell/core_ops/core_state.hpp"

namespace nusk::shell {

namespace {

// Application listeners are kept with the others under this window label, which no window has.
constexpr std::string_view APP_LABEL =
    "\x01"
    "app";

// "appimage" when running from an AppImage, "deb" when installed under /usr (a Debian
// package), otherwise null: a program run from its build folder has no bundle.
std::string bundle_type() {
  if (const char* image = std::getenv("APPIMAGE"); image && *image) return "\"appimage\"";
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error && exe.string().starts_with("/usr/")) return "\"deb\"";
  return "null";
}

void answer(CoreCall& op, std::string text) { op.done(std::move(text)); }

// The versions of the toolkit the program runs on, as the libraries loaded report them:
// "GTK 3.24.38, WebKitGTK 2.50.1".
std::string toolkit_version() {
  const auto version = [](guint major, guint minor, guint micro) {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(micro);
  };
  return "GTK " +
         version(gtk_get_major_version(), gtk_get_minor_version(), gtk_get_micro_version()) +
         ", WebKitGTK " +
         version(webkit_get_major_version(), webkit_get_minor_version(),
                 webkit_get_micro_version());
}

const CoreOp APP_OPS[] = {
    {"name", [](CoreCall& op) { answer(op, json_string(op.context.package.name)); }},
    {"identifier", [](CoreCall& op) { answer(op, json_string(op.context.identifier)); }},
    {"version", [](CoreCall& op) { answer(op, json_string(op.context.version)); }},
    {"toolkit_version", [](CoreCall& op) { answer(op, json_string(toolkit_version())); }},
    {"supports_multiple_windows", [](CoreCall& op) { answer(op, "false"); }},
    {"bundle_type", [](CoreCall& op) { answer(op, bundle_type()); }},
    {"register_listener",
     [](CoreCall& op) {
       auto event = string_arg(op.args, "event");
       if (!event) return op.refuse(event.error());
       auto handler = count_arg(op.args, "handler");
       if (!handler) return op.refuse(handler.error());
       if (!op.state.listen({*event, *handler, std::string(APP_LABEL)})) {
         return op.refuse("too many listeners");
       }
       op.done();
     }},
    {"remove_listener",
     [](CoreCall& op) {
       auto event = string_arg(op.args, "event");
       if (!event) return op.refuse(event.error());
       auto handler = count_arg(op.args, "handler");
       if (!handler) return op.refuse(handler.error());
       for (const auto& [id, listener] : op.state.listeners(*event)) {
         if (listener.label == APP_LABEL && listener.handler == *handler) {
           op.state.unlisten(*event, id);
           return op.done();
         }
       }
       op.refuse("no listener " + std::to_string(*handler) + " of " + *event);
     }},
};

}  // namespace

std::span<const CoreOp> app_ops() { return APP_OPS; }

}  // namespace nusk::shell
