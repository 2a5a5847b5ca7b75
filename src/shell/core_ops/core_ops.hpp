// The shell's core operations that the page may call (plugins app, event, image, menu, path,
// resources, tray, webview and window), one table per plugin in a file of its own. App hands
// an admitted call here; a name not in a table answers that it is not available.
//
// Handlers run on the main thread (the thread that dispatches calls), so the GTK ones may
// touch the window directly. Every handler answers its call exactly once; an argument of the
// wrong kind is a rejection naming the argument, never a default taken silently.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/app_handle.hpp"

namespace nusk::shell {

struct Call;
struct Context;
class CoreState;

// One core operation being run: its arguments, the state the operations share and the answer.
struct CoreCall {
  Call& call;
  const nlohmann::json& args;
  CoreState& state;
  const AppHandle& app;
  const Context& context;
  void done(std::string json_text = "null");
  void refuse(std::string_view text);
};

using CoreHandler = void (*)(CoreCall&);

struct CoreOp {
  std::string_view command;
  CoreHandler handler;
};

// The handler of `command` of the core plugin `plugin` ("path", "window", …), or null.
CoreHandler find_core_op(std::string_view plugin, std::string_view command);

// The tables, in the files of their plugins.
std::span<const CoreOp> app_ops();
std::span<const CoreOp> event_ops();
std::span<const CoreOp> image_ops();
std::span<const CoreOp> menu_ops();
std::span<const CoreOp> path_ops();
std::span<const CoreOp> resources_ops();
std::span<const CoreOp> tray_ops();
std::span<const CoreOp> webview_ops();
std::span<const CoreOp> window_ops();

// Arguments. Each fails with "missing argument `key`" or "argument `key` must be …".
std::expected<std::string, std::string> string_arg(const nlohmann::json& args,
                                                   std::string_view key);
std::expected<bool, std::string> bool_arg(const nlohmann::json& args, std::string_view key);
std::expected<double, std::string> number_arg(const nlohmann::json& args, std::string_view key);
// A position on the screen or in a window: a number from -MAX_COORDINATE to MAX_COORDINATE.
inline constexpr double MAX_COORDINATE = 1e6;
std::expected<int, std::string> coordinate_arg(const nlohmann::json& args, std::string_view key);
// A whole number from 0 to `max`.
std::expected<std::uint64_t, std::string> count_arg(const nlohmann::json& args,
                                                    std::string_view key,
                                                    std::uint64_t max = UINT32_MAX);
// An array of byte values (0 to 255) of at most `max` bytes.
std::expected<std::string, std::string> bytes_arg(const nlohmann::json& args, std::string_view key,
                                                  std::size_t max);
// A resource id.
std::expected<std::uint32_t, std::string> rid_arg(const nlohmann::json& args,
                                                  std::string_view key = "rid");
// Whether `value` is a whole number from 0 to `max`.
bool is_whole(const nlohmann::json& value, std::uint64_t max);
// Whether `args` has `key` with a value other than null.
bool has_arg(const nlohmann::json& args, std::string_view key);

}  // namespace nusk::shell
