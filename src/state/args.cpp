/*
 * Turns the arguments of one IPC call into typed values, in the order of the command's parameter
 * table. read_args takes each parameter from one of three sources: the application handle, a
 * registered state, or a JSON member passed through read_value to a reader for its kind. The
 * readers return only a cause, worded with describe_found, and read_args adds the key and command
 * name. Args then finds values by position, so each accepted parameter must add exactly one entry,
 * even when its value is absent.
 */
#include "state/command.hpp"

#include <limits>

#include "json/source.hpp"
#include "state/states.hpp"
#include "shell/call.hpp"

namespace nusk {

namespace {

std::string invalid_type(const nlohmann::json& found, std::string_view expected) {
  return "invalid type: " + describe_found(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const nlohmann::json& found, std::string_view expected) {
  return "invalid value: " + describe_found(found) + ", expected " + std::string(expected);
}

using Cause = std::expected<ArgValue, std::string>;

Cause read_text(const nlohmann::json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return ArgValue(v.get<std::string>());
}

Cause read_bool(const nlohmann::json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return ArgValue(v.get<bool>());
}

// The maximum is inclusive. A whole number written as a float is refused by type: 5.0 is not a
// u32, while 4294967296 is an integer and is refused by value.
Cause read_unsigned(const nlohmann::json& v, std::uint64_t max, std::string_view name) {
  if (!v.is_number_integer()) return std::unexpected(invalid_type(v, name));
  // nlohmann counts unsigned numbers as integers too, so they are split off here; read as int64, a
  // value above 9223372036854775807 would turn negative.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > max) return std::unexpected(invalid_value(v, name));
    return ArgValue(v.get<std::uint64_t>());
  }
  const auto n = v.get<std::int64_t>();
  // The sign is tested before the cast, because -1 cast to uint64 becomes 18446744073709551615 and
  // would pass the usize maximum.
  if (n < 0 || static_cast<std::uint64_t>(n) > max) return std::unexpected(invalid_value(v, name));
  return ArgValue(static_cast<std::uint64_t>(n));
}

Cause read_signed(const nlohmann::json& v) {
  if (!v.is_number_integer()) return std::unexpected(invalid_type(v, "i64"));
  // Only an unsigned number can exceed the int64 range: 9223372036854775808 is refused here
  // instead of wrapping to a negative value in the read below.
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(invalid_value(v, "i64"));
  }
  return ArgValue(v.get<std::int64_t>());
}

Cause read_text_list(const nlohmann::json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> items;
  // An empty array gives an empty list. The first element that is not a string refuses the whole
  // list, and the text describes that element: ["a", 5] reports integer `5`, not the sequence.
  for (const auto& element : v) {
    if (!element.is_string()) return std::unexpected(invalid_type(element, "a string"));
    items.push_back(element.get<std::string>());
  }
  return ArgValue(std::move(items));
}

Cause read_value(const Param& param, const nlohmann::json& v) {
  switch (param.kind) {
    case ParamKind::Text:
    case ParamKind::OptText:
      return read_text(v);
    case ParamKind::Bool:
    case ParamKind::OptBool:
      return read_bool(v);
    case ParamKind::U32:
      return read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
    case ParamKind::OptU64:
      return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "usize");
    case ParamKind::OptS64:
      return read_signed(v);
    case ParamKind::TextList:
      return read_text_list(v);
    case ParamKind::Record:
      // The check only accepts or refuses; the JSON itself is stored, so the body has to read the
      // record again. Without a check even null is accepted.
      if (param.check) {
        if (auto error = param.check(v)) return std::unexpected(*error);
      }
      return ArgValue(v);
    default:
      return std::unexpected("not a value parameter");
  }
}

bool is_optional(ParamKind kind) {
  return kind == ParamKind::OptText || kind == ParamKind::OptBool || kind == ParamKind::OptU64 ||
         kind == ParamKind::OptS64;
}

// Erases the state's type so that all states fit one ArgValue alternative. Args::shared_state
// casts back without a runtime check, so the type a body asks for must match the kind listed in
// its row.
template <typename T>
std::shared_ptr<void> lookup(const shell::Call& call) {
  return call.app.states().get<T>();
}

// A null result is turned by read_args into the "state not managed" refusal.
std::shared_ptr<void> lookup_state(ParamKind kind, const shell::Call& call) {
  switch (kind) {
    case ParamKind::DbState:
      return lookup<DbState>(call);
    case ParamKind::KgState:
      return lookup<KgState>(call);
    case ParamKind::GraphCacheState:
      return lookup<GraphCacheState>(call);
    case ParamKind::TokenState:
      return lookup<TokenState>(call);
    case ParamKind::CodeConsentState:
      return lookup<CodeConsentState>(call);
    case ParamKind::AgentCancelState:
      return lookup<AgentCancelState>(call);
    default:
      return nullptr;
  }
}

}  // namespace

std::string describe_found(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: {
      json::Number n;
      // The unsigned test comes first because is_number_integer is also true for unsigned numbers,
      // and 18446744073709551615 would then be described as -1.
      if (value.is_number_unsigned()) {
        n.kind = json::Number::Kind::unsigned_int;
        n.u = value.get<std::uint64_t>();
      } else if (value.is_number_integer()) {
        n.kind = json::Number::Kind::signed_int;
        n.i = value.get<std::int64_t>();
      } else {
        n.kind = json::Number::Kind::floating;
        n.f = value.get<double>();
      }
      return json::describe_number(n);
    }
    case nlohmann::json::value_t::string:
      return json::describe_string(value.get<std::string>());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "bytes";
  }
}

// Gives nullopt for an absent value and also for one of another type, so a wrong index looks like
// a missing argument, where text() would throw. The index itself is not checked.
std::optional<std::string> Args::opt_text(std::size_t i) const {
  if (auto* text = std::get_if<std::string>(&values[i])) return *text;
  return std::nullopt;
}

std::optional<bool> Args::opt_bool(std::size_t i) const {
  if (auto* flag = std::get_if<bool>(&values[i])) return *flag;
  return std::nullopt;
}

std::optional<std::uint64_t> Args::opt_unsigned(std::size_t i) const {
  if (auto* n = std::get_if<std::uint64_t>(&values[i])) return *n;
  return std::nullopt;
}

// Signed and unsigned are separate alternatives: a 5 read as OptS64 is found here but not by
// opt_unsigned.
std::optional<std::int64_t> Args::opt_signed(std::size_t i) const {
  if (auto* n = std::get_if<std::int64_t>(&values[i])) return *n;
  return std::nullopt;
}

std::expected<Args, std::string> read_args(std::string_view command,
                                           const std::vector<Param>& params,
                                           const shell::Call& call) {
  const std::string name(command);
  Args args;
  for (const auto& param : params) {
    const std::string key(param.key);
    // Handled before the state test below, which AppHandle would also satisfy as the last
    // enumerator; lookup_state would then return null for it.
    if (param.kind == ParamKind::AppHandle) {
      args.values.emplace_back(call.app);
      continue;
    }
    // Relies on the order of ParamKind: kinds read from JSON must be declared before DbState.
    if (param.kind >= ParamKind::DbState) {
      auto state = lookup_state(param.kind, call);
      if (!state) {
        return std::unexpected("state not managed for field `" + key + "` on command `" + name +
                               "`. You must call `.manage()` before using this command");
      }
      args.values.emplace_back(std::move(state));
      continue;
    }
    auto refuse = [&](const std::string& cause) {
      return std::unexpected("invalid args `" + key + "` for command `" + name + "`: " + cause);
    };
    const bool optional = is_optional(param.kind);
    if (key.empty() && !optional) {
      return std::unexpected("command " + name +
                             " has an argument with no name with a non-optional value");
    }
    // A bytes payload refuses even an optional parameter, but a command that takes only states and
    // the handle never gets this far.
    if (std::holds_alternative<shell::RawBytes>(call.args)) {
      return refuse("command " + name + " expected a value for key " + key +
                    " but the IPC call used a bytes payload");
    }
    const auto& object = std::get<nlohmann::json>(call.args);
    const nlohmann::json* member = nullptr;
    if (object.is_object()) {
      if (auto found = object.find(key); found != object.end()) member = &*found;
    }
    // For an optional parameter null equals absence. For a required one null goes on to its
    // reader, which refuses it as text with "invalid type: null, expected a string". A payload
    // that is not an object leaves every key absent.
    if (!member || (optional && member->is_null())) {
      if (!optional) return refuse("command " + name + " missing required key " + key);
      // The placeholder keeps later values at their parameters' positions.
      args.values.emplace_back(std::monostate{});
      continue;
    }
    auto value = read_value(param, *member);
    if (!value) return refuse(value.error());
    args.values.push_back(std::move(*value));
  }
  return args;
}

}  // namespace nusk
