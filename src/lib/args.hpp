// Reading a command's parameters from a call, in table order, with the exact refusal texts.
// Values are read into Args; the first refusal stops the reading and names the parameter.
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

namespace nusk::lib {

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
    return *std::static_pointer_cast<T>(std::get<std::shared_ptr<void>>(values[i]));
  }
  const shell::AppHandle& app(std::size_t i) const { return std::get<shell::AppHandle>(values[i]); }
};

// Reads `params` of `command` from `call`; the error is the whole refusal text.
std::expected<Args, std::string> read_args(std::string_view command,
                                           const std::vector<Param>& params,
                                           const shell::Call& call);

// What a JSON value is called in a mismatch text ("integer `5`", "string \"x\"", "map").
std::string describe_found(const nlohmann::json& value);

}  // namespace nusk::lib
