// JSON built-ins and the value/JSON/text conversions they share with the other families.
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "data/json_text.hpp"
#include "expr/builtin_json.hpp"
#include "expr/builtin_util.hpp"
#include "expr/json_reader.hpp"

namespace drelm {

using nlohmann::json;

// Converts any value into a JSON tree, recursing through lists and sets. The mapping loses kind
// information: Null and Bot both become null, Bytes and Uuid become arrays of numbers, and a Regex
// becomes its pattern string, so converting back doesn't restore the original kind.
json builtin_value_to_json(const DataValue& v) {
  switch (v.kind()) {
    case ValueKind::Null:
    case ValueKind::Bot:
      return nullptr;
    case ValueKind::Bool:
      return v.get_bool();
    case ValueKind::Num:
      if (v.is_int()) return v.get_int();
      // JSON has no literal for NaN or infinity, so non-finite floats become null here and in the
      // vector branch below.
      if (std::isfinite(v.get_float())) return v.get_float();
      return nullptr;
    case ValueKind::Str:
      return std::string(v.get_str());
    case ValueKind::Bytes: {
      json arr = json::array();
      for (std::uint8_t b : v.get_byte_span()) arr.push_back(b);
      return arr;
    }
    case ValueKind::Uuid: {
      json arr = json::array();
      for (std::uint8_t b : v.get_uuid().bytes) arr.push_back(b);
      return arr;
    }
    case ValueKind::Regex:
      return std::string(v.regex_pattern());
    case ValueKind::List:
    case ValueKind::Set: {
      json arr = json::array();
      for (const DataValue& e : v.get_list()) arr.push_back(builtin_value_to_json(e));
      return arr;
    }
    case ValueKind::Vec: {
      json arr = json::array();
      const Vector& vec = v.get_vec();
      for (std::size_t i = 0; i < vec.size(); ++i) {
        const double x = vec.at(i);
        arr.push_back(std::isfinite(x) ? json(x) : json(nullptr));
      }
      return arr;
    }
    case ValueKind::Json:
      return v.get_json();
    case ValueKind::Validity: {
      const Validity val = v.get_validity();
      return json::array({val.timestamp, val.is_assert});
    }
  }
  return nullptr;
}

// Gives the text used for object keys and path steps. Strings, plain or wrapped in JSON, come out
// without quotes so that they match member names; other plain values go through their JSON form,
// so the number 3 can name the member "3".
std::string builtin_value_to_text(const DataValue& v) {
  if (v.is_str()) return std::string(v.get_str());
  if (v.is_json()) {
    if (v.get_json().is_string()) return v.get_json().get<std::string>();
    return std::string(v.json_text());
  }
  return compact_json(builtin_value_to_json(v));
}

// Unwraps a single level: scalars become native values, while arrays and objects stay wrapped as
// JSON, with nothing inside them converted.
DataValue builtin_json_to_value(const json& j) {
  switch (j.type()) {
    case json::value_t::null:
      return DataValue();
    case json::value_t::boolean:
      return DataValue::boolean(j.get<bool>());
    case json::value_t::number_integer:
      return DataValue::from_int(j.get<std::int64_t>());
    case json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      // Integers up to 9223372036854775807 stay exact. Larger ones don't fit the signed type and
      // become doubles, which may round the low digits: 18446744073709551615 turns into about
      // 1.8446744073709552e19.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return DataValue::from_int(static_cast<std::int64_t>(u));
      }
      return DataValue::from_float(static_cast<double>(u));
    }
    case json::value_t::number_float:
      return DataValue::from_float(j.get<double>());
    case json::value_t::string:
      return DataValue::str(j.get_ref<const std::string&>());
    default:
      return DataValue::json(j);
  }
}

namespace {

// An integral Num as an index, or nothing.
std::optional<std::int64_t> json_index(const DataValue& v) {
  // The kind is tested first, so a value that isn't a number never counts as an index.
  return v.is_num() ? integer_arg(v) : std::nullopt;
}

// Follows `path` inside `doc` for reading.
std::expected<const json*, std::string> walk(const json& doc, std::span<const DataValue> path) {
  // The result points into `doc` and is valid only while `doc` lives unchanged. An empty path
  // yields `doc` itself, and a step that remains after reaching a scalar is an error.
  const json* cur = &doc;
  for (const DataValue& p : path) {
    if (cur->is_array()) {
      const auto idx = json_index(p);
      if (!idx) return std::unexpected("json path must be a string or a number");
      // Negative indices are rejected here; they don't count from the end as they do for lists.
      if (*idx < 0 || static_cast<std::uint64_t>(*idx) >= cur->size()) {
        return std::unexpected("json path does not exist");
      }
      cur = &(*cur)[static_cast<std::size_t>(*idx)];
    } else if (cur->is_object()) {
      const auto it = cur->find(builtin_value_to_text(p));
      if (it == cur->end()) return std::unexpected("json path does not exist");
      cur = &*it;
    } else {
      return std::unexpected("json path does not exist");
    }
  }
  return cur;
}

// Walks `path`, padding arrays with nulls and creating missing object members as {}.
json& locate_or_create(json& doc, std::span<const DataValue> path) {
  // Edits `doc` in place, even when a later step fails, so callers pass their own converted copy.
  // Padding nulls aren't containers: on an empty array, the path [2, "a"] first pads to three
  // nulls and then fails at "a", because null has no members.
  json* cur = &doc;
  for (const DataValue& p : path) {
    if (cur->is_array()) {
      const auto idx = json_index(p);
      if (!idx) fail("json path must be a string or a number");
      if (*idx < 0) fail("json path does not exist");
      // Bounds the padding loop below, since a single large index would otherwise make it append
      // that many nulls.
      if (*idx >= kMaxBuiltCollection) fail("json path index is too large");
      const auto i = static_cast<std::size_t>(*idx);
      while (cur->size() <= i) cur->push_back(nullptr);
      // The element address is taken after padding, because push_back can reallocate the array and
      // leave earlier pointers dangling.
      cur = &(*cur)[i];
    } else if (cur->is_object()) {
      const std::string key = builtin_value_to_text(p);
      auto it = cur->find(key);
      if (it == cur->end()) it = cur->emplace(key, json::object()).first;
      cur = &*it;
    } else {
      fail("json path does not exist");
    }
  }
  return *cur;
}

}  // namespace

// Looks up a string key, an integer index or a list that forms a path. Failures are returned
// rather than raised, which lets 'get' substitute a default and 'maybe_get' return null.
std::expected<DataValue, std::string> json_get(const DataValue& doc, const DataValue& key) {
  const json& j = doc.get_json();
  if (key.is_str()) {
    if (j.is_object()) {
      const auto it = j.find(std::string(key.get_str()));
      if (it != j.end()) return builtin_json_to_value(*it);
    }
    return std::unexpected(fmt::format("key '{}' not found in json", key.get_str()));
  }
  if (key.is_num()) {
    const auto idx = integer_arg(key);
    if (idx && j.is_array() && *idx >= 0 && static_cast<std::uint64_t>(*idx) < j.size()) {
      return builtin_json_to_value(j[static_cast<std::size_t>(*idx)]);
    }
    // An integral index is printed as an integer; a number with no integer form is shown through
    // vtext instead.
    const std::string shown = idx ? std::to_string(*idx) : vtext(key);
    return std::unexpected("index '" + shown + "' not found in json");
  }
  if (key.is_list()) {
    auto r = walk(j, key.get_list());
    if (!r) return std::unexpected(r.error());
    return builtin_json_to_value(**r);
  }
  return std::unexpected("second argument to 'get' mut be a string or integer");
}

// Merges `next` into `acc`: objects member by member, arrays by appending, anything else by
// replacement. Merging {"a":[3],"b":null} into {"a":[1],"b":2} gives {"a":[1,3],"b":null}; a null
// overwrites and doesn't delete. The two must be distinct values, since the loops change `acc`
// while iterating `next`.
void json_deep_merge(json& acc, const json& next) {
  if (acc.is_object() && next.is_object()) {
    for (auto it = next.begin(); it != next.end(); ++it) {
      // A member absent from `acc` starts as null, so the recursive call takes the replacement
      // branch and copies the value from `next`. An existing member is moved out, which avoids a
      // deep copy.
      json prev = nullptr;
      const auto found = acc.find(it.key());
      if (found != acc.end()) {
        prev = std::move(*found);
        acc.erase(found);
      }
      json_deep_merge(prev, it.value());
      acc[it.key()] = std::move(prev);
    }
  } else if (acc.is_array() && next.is_array()) {
    for (const json& e : next) acc.push_back(e);
  } else {
    acc = next;
  }
}

DataValue builtin_json(Args args) { return DataValue::json(builtin_value_to_json(args[0])); }

DataValue builtin_parse_json(Args args) {
  if (!args[0].is_str()) fail("parse_json requires a string argument");
  auto doc = read_json_text(args[0].get_str());
  if (!doc) fail(doc.error());
  return DataValue::json(std::move(*doc));
}

DataValue builtin_dump_json(Args args) {
  if (!args[0].is_json()) fail("dump_json requires a json argument");
  return DataValue::str(args[0].json_text());
}

DataValue builtin_json_object(Args args) {
  if (args.size() % 2 != 0) fail("json_object requires an even number of arguments");
  json obj = json::object();
  for (std::size_t i = 0; i < args.size(); i += 2) {
    // Arguments alternate key and value. Keys are compared as text, so a later pair with the same
    // text overwrites the earlier one. No arguments give an empty object.
    obj[builtin_value_to_text(args[i])] = builtin_value_to_json(args[i + 1]);
  }
  return DataValue::json(std::move(obj));
}

DataValue builtin_json_to_scalar(Args args) {
  if (args[0].is_json()) return builtin_json_to_value(args[0].get_json());
  return args[0];
}

DataValue builtin_set_json_path(Args args) {
  json doc = builtin_value_to_json(args[0]);
  if (!args[1].is_list()) fail("json path must be a string");
  // With an empty path the located place is the whole document, which is then replaced.
  locate_or_create(doc, args[1].get_list()) = builtin_value_to_json(args[2]);
  return DataValue::json(std::move(doc));
}

DataValue builtin_remove_json_path(Args args) {
  json doc = builtin_value_to_json(args[0]);
  if (!args[1].is_list()) fail("json path must be a string");
  const auto path = args[1].get_list();
  // An empty path has no last step to remove, and the size minus one below would wrap around.
  if (path.empty()) fail("json path must not be empty");
  // Finding the parent creates missing object members on the way: removing ["a","b"] from {} gives
  // {"a":{}}.
  json& parent = locate_or_create(doc, path.first(path.size() - 1));
  const DataValue& last = path.back();
  if (parent.is_array()) {
    const auto idx = json_index(last);
    if (!idx) fail("json path must be a string or a number");
    if (*idx < 0 || static_cast<std::uint64_t>(*idx) >= parent.size()) {
      fail("json path does not exist");
    }
    parent.erase(static_cast<std::size_t>(*idx));
  } else if (parent.is_object()) {
    // Erasing an absent member does nothing, whereas an absent array index fails above.
    parent.erase(builtin_value_to_text(last));
  } else {
    fail("json path does not exist");
  }
  return DataValue::json(std::move(doc));
}

}  // namespace drelm
