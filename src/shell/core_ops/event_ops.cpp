// plugin:event — the page's own events, through the channel that carries the backend's events
// to the page: `emit` reaches every window, `emit_to` the windows its target names; `listen`
// and `unlisten` keep the page's listeners (the page's bridge calls them back on delivery).
#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "shell/call.hpp"
#include "shell/core_ops/core_ops.hpp"
#include "shell/core_ops/core_state.hpp"
#include "shell/scripts.hpp"

namespace nusk::shell {

namespace {

std::expected<std::string, std::string> event_arg(const nlohmann::json& args) {
  auto name = string_arg(args, "event");
  if (!name) return name;
  if (name->empty() || !is_valid_event_name(*name)) {
    return std::unexpected(
        "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`: " + *name);
  }
  return name;
}

// The payload as JSON text (null when there is none).
std::string payload_text(const nlohmann::json& args) {
  if (!args.is_object() || !args.contains("payload")) return "null";
  return args["payload"].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The window label a target names, or none for a target that names every window.
std::expected<std::optional<std::string>, std::string> target_label(const nlohmann::json& args) {
  if (!has_arg(args, "target")) return std::optional<std::string>();
  const auto& target = args["target"];
  auto kind = string_arg(target, "kind");
  if (!kind) return std::unexpected("target: " + kind.error());
  if (*kind == "Any" || *kind == "App") return std::optional<std::string>();
  if (*kind == "AnyLabel" || *kind == "Window" || *kind == "Webview" || *kind == "WebviewWindow") {
    auto label = string_arg(target, "label");
    if (!label) return std::unexpected("target: " + label.error());
    return std::optional<std::string>(*label);
  }
  return std::unexpected("target: unknown kind " + *kind);
}

const CoreOp EVENT_OPS[] = {
    {"listen",
     [](CoreCall& op) {
       auto name = event_arg(op.args);
       if (!name) return op.refuse(name.error());
       auto handler = count_arg(op.args, "handler");
       if (!handler) return op.refuse(handler.error());
       auto label = target_label(op.args);
       if (!label) return op.refuse(label.error());
       auto id = op.state.listen({*name, *handler, label->value_or(op.call.window_label)});
       if (!id) return op.refuse("too many listeners");
       op.done(std::to_string(*id));
     }},
    {"unlisten",
     [](CoreCall& op) {
       auto name = event_arg(op.args);
       if (!name) return op.refuse(name.error());
       auto id = count_arg(op.args, "eventId");
       if (!id) return op.refuse(id.error());
       op.state.unlisten(*name, static_cast<std::uint32_t>(*id));  // already gone: nothing to do
       op.done();
     }},
    {"emit",
     [](CoreCall& op) {
       auto name = event_arg(op.args);
       if (!name) return op.refuse(name.error());
       if (auto sent = op.app.emit(*name, payload_text(op.args)); !sent) {
         return op.refuse(sent.error());
       }
       op.done();
     }},
    {"emit_to",
     [](CoreCall& op) {
       auto name = event_arg(op.args);
       if (!name) return op.refuse(name.error());
       auto label = target_label(op.args);
       if (!label) return op.refuse(label.error());
       if (!*label) {
         if (auto sent = op.app.emit(*name, payload_text(op.args)); !sent) {
           return op.refuse(sent.error());
         }
       } else if (auto window = op.app.get_window(**label)) {
         window->eval(deliver_script(*name, payload_text(op.args)));
       }  // a label without a window: nobody to tell
       op.done();
     }},
};

}  // namespace

std::span<const CoreOp> event_ops() { return EVENT_OPS; }

}  // namespace nusk::shell
