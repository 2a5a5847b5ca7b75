// The command contract: one IPC command is a row {name, kind, parameters, body}. This gives
// the kinds of a command and of its parameters, the values read for them, the reading of a
// call's parameters in table order with the exact refusal texts (the first refusal stops the
// reading and names the parameter), and how a row answers a call. Each area that owns
// commands keeps its rows in its own commands.cpp; the dispatcher (lib) merges the tables.
//
// Kinds: synchronous and inline commands run on the calling (event-loop) thread and answer
// before the dispatcher returns; asynchronous ones are moved into a task on the shared
// runtime, which reads the parameters, runs the body and answers later. A row whose body is
// NOT_BUILT is refused, after its parameters were read, with
// "Command {} is not available in this build".
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/app_handle.hpp"

namespace nusk::shell {
struct Call;
}

namespace nusk {

enum class CommandKind { Sync, Inline, Async, AsyncByWrapper };

enum class ParamKind {
  Text,
  OptText,
  Bool,
  OptBool,
  U32,
  OptU64,
  OptS64,
  TextList,
  Record,  // read by the record's own reader
  DbState,
  KgState,
  GraphCacheState,
  TokenState,
  CodeConsentState,
  AgentCancelState,
  AppHandle,
};

// Checks a record argument; the error is the record reader's text.
using RecordCheck = std::function<std::optional<std::string>(const nlohmann::json&)>;

struct Param {
  std::string_view key;
  ParamKind kind;
  RecordCheck check = {};  // Record only; none accepts any value
};

// One value read: not given, text, boolean, integer, list of text, a record's JSON, a state or
// the application handle.
using ArgValue =
    std::variant<std::monostate, std::string, bool, std::uint64_t, std::int64_t,
                 std::vector<std::string>, nlohmann::json, std::shared_ptr<void>, shell::AppHandle>;

class Args {
 public:
  std::vector<ArgValue> values;  // in parameter order

  const std::string& text(std::size_t i) const { return std::get<std::string>(values[i]); }
  std::optional<std::string> opt_text(std::size_t i) const;
  bool boolean(std::size_t i) const { return std::get<bool>(values[i]); }
  std::optional<bool> opt_bool(std::size_t i) const;
  std::uint64_t unsigned_int(std::size_t i) const { return std::get<std::uint64_t>(values[i]); }
  std::optional<std::uint64_t> opt_unsigned(std::size_t i) const;
  std::optional<std::int64_t> opt_signed(std::size_t i) const;
  const std::vector<std::string>& text_list(std::size_t i) const {
    return std::get<std::vector<std::string>>(values[i]);
  }
  const nlohmann::json& record(std::size_t i) const { return std::get<nlohmann::json>(values[i]); }
  template <typename T>
  T& state(std::size_t i) const {
    return *shared_state<T>(i);
  }
  // The registered state itself, for a body that keeps it beyond the call.
  template <typename T>
  std::shared_ptr<T> shared_state(std::size_t i) const {
    return std::static_pointer_cast<T>(std::get<std::shared_ptr<void>>(values[i]));
  }
  const shell::AppHandle& app(std::size_t i) const { return std::get<shell::AppHandle>(values[i]); }
};

// A body's answer: the compact JSON text of its value, or its error text.
using CommandResult = std::expected<std::string, std::string>;
using CommandBody = std::function<CommandResult(const Args&)>;

// One command: its exact name, its kind, its parameters in reading order and its body.
struct Command {
  std::string_view name;
  CommandKind kind;
  std::vector<Param> params;
  CommandBody body;  // NOT_BUILT: known, but not part of this build
};

using CommandTable = std::vector<Command>;

// The body of a command that this build does not have yet.
inline constexpr std::nullptr_t NOT_BUILT = nullptr;

// The refusal of a known command whose body is not built.
std::string not_built_text(std::string_view name);

// Reads the row's parameters, runs its body and answers the call, exactly once. A body that
// throws has failed with the exception's text.
void run_command(const Command& command, shell::Call& call);

// Answers `call` by `command`: false, without answering, when there is no command; otherwise
// it takes the call over (the asynchronous kinds in a task on the shared runtime) and the
// call's answer channel is used exactly once.
// Synchronous commands whose work grows with the vault (the whole listing, the vault tree, a
// search, a conversation's file, the vault's sizes, the projects with their conversations): they
// keep their kind and answers, but dispatch runs them on the shared runtime like the asynchronous
// ones, so the window's event loop never waits on them. They take only the index's or the
// graph's locks and read files, as the ingest and the graph's asynchronous commands do beside
// them.
bool runs_off_the_event_loop(std::string_view name);

bool dispatch(const Command* command, shell::Call& call);

// Reads `params` of `command` from `call`; the error is the whole refusal text.
std::expected<Args, std::string> read_args(std::string_view command,
                                           const std::vector<Param>& params,
                                           const shell::Call& call);

// What a JSON value is called in a mismatch text ("integer `5`", "string \"x\"", "map").
std::string describe_found(const nlohmann::json& value);

// The parameters of the rows: values under their keys, and the states and the application
// handle, which the key only names in a refusal.
namespace param {

inline Param text(std::string_view key) { return {key, ParamKind::Text}; }
inline Param opt_text(std::string_view key) { return {key, ParamKind::OptText}; }
inline Param boolean(std::string_view key) { return {key, ParamKind::Bool}; }
inline Param opt_bool(std::string_view key) { return {key, ParamKind::OptBool}; }
inline Param u32(std::string_view key) { return {key, ParamKind::U32}; }
inline Param opt_u64(std::string_view key) { return {key, ParamKind::OptU64}; }
inline Param opt_s64(std::string_view key) { return {key, ParamKind::OptS64}; }
inline Param text_list(std::string_view key) { return {key, ParamKind::TextList}; }

// A record read by `reader`, a value reader that gives std::expected; its error is the
// refusal's cause.
template <typename Reader>
Param record(std::string_view key, Reader reader) {
  return {key, ParamKind::Record,
          [reader](const nlohmann::json& value) -> std::optional<std::string> {
            auto read = reader(value);
            if (read) return std::nullopt;
            return read.error();
          }};
}

inline Param db(std::string_view key = "db") { return {key, ParamKind::DbState}; }
inline Param kg(std::string_view key = "kg") { return {key, ParamKind::KgState}; }
inline Param graph_cache(std::string_view key = "graphCache") {
  return {key, ParamKind::GraphCacheState};
}
inline Param token(std::string_view key) { return {key, ParamKind::TokenState}; }
inline Param consent(std::string_view key) { return {key, ParamKind::CodeConsentState}; }
inline Param cancel(std::string_view key) { return {key, ParamKind::AgentCancelState}; }
inline Param app(std::string_view key) { return {key, ParamKind::AppHandle}; }

}  // namespace param

// The answers of the bodies, in the compact JSON the dispatcher sends.
namespace answer {

inline constexpr const char* NONE = "null";

// null for a body that gives no value, or its error.
CommandResult none(const std::expected<void, std::string>& done);
// A text value as a JSON string, or its error.
CommandResult text(const std::expected<std::string, std::string>& value);
inline std::string flag(bool value) { return value ? "true" : "false"; }

// The value written by `write` (a record's JSON writer), or its error.
template <typename T, typename Write>
CommandResult written(const std::expected<T, std::string>& value, Write write) {
  if (!value) return std::unexpected(value.error());
  return write(*value);
}

}  // namespace answer

}  // namespace nusk
