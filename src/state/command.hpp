// The command contract: the kinds of a command and of its parameters, the values read for
// them, and the reading of a call's parameters in table order with the exact refusal texts
// (the first refusal stops the reading and names the parameter).
//
// Kinds: synchronous and inline commands run on the calling (event-loop) thread and answer
// before the dispatcher returns; asynchronous ones are moved into a task on the shared
// runtime, which reads the parameters, runs the body and answers later.
#pragma once

#include <nlohmann/json.hpp>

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

// Reads `params` of `command` from `call`; the error is the whole refusal text.
std::expected<Args, std::string> read_args(std::string_view command,
                                           const std::vector<Param>& params,
                                           const shell::Call& call);

// What a JSON value is called in a mismatch text ("integer `5`", "string \"x\"", "map").
std::string describe_found(const nlohmann::json& value);

}  // namespace nusk
