/*
 * Finds the handler for a plugin and command name, and turns a call's JSON arguments into checked
 * C++ values for such handlers. The argument readers share one lookup and two error builders, so a
 * missing key and a wrong kind read the same everywhere. Handlers answer through CoreCall, which
 * passes the result to the call's responder.
 */
#include "shell/core_ops/core_ops.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "shell/call.hpp"

namespace nusk::shell {

void CoreCall::done(std::string json_text) { call.responder.resolve(std::move(json_text)); }

// Takes plain text, which the responder writes as a JSON string; done expects text that is already
// JSON.
void CoreCall::refuse(std::string_view text) { call.responder.reject(text); }

CoreHandler find_core_op(std::string_view plugin, std::string_view command) {
  static const std::pair<std::string_view, std::span<const CoreOp> (*)()> PLUGINS[] = {
      {"app", app_ops},   {"event", event_ops},     {"image", image_ops},
      {"menu", menu_ops}, {"path", path_ops},       {"resources", resources_ops},
      {"tray", tray_ops}, {"webview", webview_ops}, {"window", window_ops},
  };
  // Both names must match exactly. A plugin's table is fetched only once its name has matched, and
  // an unknown plugin or command ends in null.
  for (const auto& [name, table] : PLUGINS) {
    if (name != plugin) continue;
    for (const auto& op : table()) {
      if (op.command == command) return op.handler;
    }
  }
  return nullptr;
}

namespace {

std::unexpected<std::string> missing(std::string_view key) {
  return std::unexpected("missing argument `" + std::string(key) + "`");
}

std::unexpected<std::string> wrong(std::string_view key, std::string_view kind) {
  return std::unexpected("argument `" + std::string(key) + "` must be " + std::string(kind));
}

const nlohmann::json* find_arg(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto found = args.find(key);
  // A key whose value is null counts as absent, so the readers report it as missing and not as the
  // wrong kind.
  if (found == args.end() || found->is_null()) return nullptr;
  return &*found;
}

}  // namespace

bool is_whole(const nlohmann::json& value, std::uint64_t max) {
  // The library keeps signed and unsigned integers as separate kinds, so both are tested. The sign
  // is checked before the cast, as -1 would otherwise become a huge number; 3.0 is a
  // floating-point value and fails.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= max;
  return value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
         static_cast<std::uint64_t>(value.get<std::int64_t>()) <= max;
}

bool has_arg(const nlohmann::json& args, std::string_view key) {
  return find_arg(args, key) != nullptr;
}

std::expected<std::string, std::string> string_arg(const nlohmann::json& args,
                                                   std::string_view key) {
  const auto* value = find_arg(args, key);
  if (!value) return missing(key);
  if (!value->is_string()) return wrong(key, "a string");
  return value->get<std::string>();
}

std::expected<bool, std::string> bool_arg(const nlohmann::json& args, std::string_view key) {
  const auto* value = find_arg(args, key);
  if (!value) return missing(key);
  if (!value->is_boolean()) return wrong(key, "true or false");
  return value->get<bool>();
}

std::expected<double, std::string> number_arg(const nlohmann::json& args, std::string_view key) {
  const auto* value = find_arg(args, key);
  if (!value) return missing(key);
  if (!value->is_number()) return wrong(key, "a number");
  return value->get<double>();
}

std::expected<int, std::string> coordinate_arg(const nlohmann::json& args, std::string_view key) {
  auto value = number_arg(args, key);
  if (!value) return std::unexpected(value.error());
  if (!(*value >= -MAX_COORDINATE && *value <= MAX_COORDINATE)) {  // NaN fails too
    return wrong(key, "a coordinate within 1000000 of 0");
  }
  // The range check above has to come first, since converting a double that does not fit an int is
  // undefined. The fraction is cut toward zero: 12.9 gives 12 and -12.9 gives -12.
  return static_cast<int>(*value);
}

std::expected<std::uint64_t, std::string> count_arg(const nlohmann::json& args,
                                                    std::string_view key, std::uint64_t max) {
  const auto* value = find_arg(args, key);
  if (!value) return missing(key);
  if (!is_whole(*value, max)) {
    return wrong(key, "a whole number from 0 to " + std::to_string(max));
  }
  return value->get<std::uint64_t>();
}

std::expected<std::string, std::string> bytes_arg(const nlohmann::json& args, std::string_view key,
                                                  std::size_t max) {
  const auto* value = find_arg(args, key);
  if (!value) return missing(key);
  if (!value->is_array()) return wrong(key, "an array of byte values");
  // The length is checked before reserve, so an oversized array costs no allocation here.
  if (value->size() > max) {
    return wrong(key, "at most " + std::to_string(max) + " bytes");
  }
  std::string bytes;
  bytes.reserve(value->size());
  for (const auto& byte : *value) {
    if (!is_whole(byte, 255)) {
      return wrong(key, "an array of byte values");
    }
    bytes.push_back(static_cast<char>(byte.get<std::uint64_t>()));
  }
  return bytes;
}

std::expected<std::uint32_t, std::string> rid_arg(const nlohmann::json& args,
                                                  std::string_view key) {
  // With UINT32_MAX as the limit, the cast below cannot lose bits.
  auto rid = count_arg(args, key, UINT32_MAX);
  if (!rid) return std::unexpected(rid.error());
  return static_cast<std::uint32_t>(*rid);
}

}  // namespace nusk::shell
