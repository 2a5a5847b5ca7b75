// Plain JSON conversion of values (rules in json.hpp).
#include "data/json.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "data/base64.hpp"
#include "data/errors.hpp"
#include "drelm/error.hpp"

namespace drelm {

namespace {
// JSON has no number for NaN or the infinities, so they leave as null or as text. The way back
// does not undo this: the string "INFINITY" is read as a Str, not as a Float.
nlohmann::json float_json(double x) {
  if (std::isnan(x)) return nullptr;
  if (std::isinf(x)) return x > 0 ? "INFINITY" : "NEGATIVE_INFINITY";
  return x;
}

// Non-negative integers go in as unsigned because the JSON parser stores them that way too, so a
// built document and a parsed one hold the same number type. The value 5 becomes unsigned 5, while
// -3 stays signed.
nlohmann::json int_json(std::int64_t i) {
  if (i >= 0) return static_cast<std::uint64_t>(i);
  return i;
}
}  // namespace

nlohmann::json data_value_to_json(const DataValue& v) {
  switch (v.kind()) {
    case ValueKind::Null:
      return nullptr;
    case ValueKind::Bool:
      return v.get_bool();
    case ValueKind::Num:
      return v.is_int() ? int_json(v.get_int()) : float_json(v.get_float());
    case ValueKind::Str:
      return std::string(v.get_str());
    case ValueKind::Bytes:
      return base64_encode(v.get_bytes());
    case ValueKind::Uuid:
      return v.get_uuid().to_string();
    case ValueKind::Regex:
      return std::string(v.regex_pattern());
    case ValueKind::List:
    case ValueKind::Set: {
      auto arr = nlohmann::json::array();
      for (const auto& item : v.get_list()) arr.push_back(data_value_to_json(item));
      return arr;
    }
    case ValueKind::Vec: {
      auto arr = nlohmann::json::array();
      const Vector& vec = v.get_vec();
      for (std::size_t i = 0; i < vec.size(); ++i) {
        // A float element widens to double exactly, so 0.1f is written 0.10000000149011612.
        // Infinities become null here, unlike a lone Float, which gives a string.
        double x = vec.at(i);
        arr.push_back(std::isfinite(x) ? nlohmann::json(x) : nlohmann::json(nullptr));
      }
      return arr;
    }
    case ValueKind::Json:
      return v.get_json();
    case ValueKind::Validity: {
      Validity val = v.get_validity();
      return nlohmann::json::array({int_json(val.timestamp), val.is_assert});
    }
    case ValueKind::Bot:
      break;
  }
  internal_error("found bottom");
}

std::uint32_t json_nesting(const nlohmann::json& doc, std::uint32_t limit) {
  std::uint32_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::uint32_t>> open{{&doc, 0}};
  while (!open.empty()) {
    // The pair is copied out before the pop, since the pushes below may move the stack's storage.
    const auto [node, depth] = open.back();
    open.pop_back();
    if (!node->is_structured()) continue;
    // `depth` counts the containers around this node, so a container found at depth == limit would
    // be one level too many. With limit 2, [[1]] returns 2 and [[[]]] throws. The report names the
    // full bound because `limit` may only be what is left of it.
    if (depth >= limit) throw report_value_too_deep(kMaxValueNesting, false);
    deepest = std::max(deepest, depth + 1);
    for (const nlohmann::json& child : *node) open.emplace_back(&child, depth + 1);
  }
  return deepest;
}

namespace {

// `depth`: the levels of lists around `j`.
DataValue value_from_json_at(const nlohmann::json& j, std::uint32_t depth) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::null:
    case T::discarded:
      return DataValue::null();
    case T::boolean:
      return DataValue::boolean(j.get<bool>());
    case T::number_integer:
      return DataValue::from_int(j.get<std::int64_t>());
    case T::number_unsigned: {
      auto u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
        return DataValue::from_int(static_cast<std::int64_t>(u));
      }
      // Above INT64_MAX the value goes through double and can round: 18446744073709551615 becomes
      // 18446744073709551616.0.
      return DataValue::from_float(static_cast<double>(u));
    }
    case T::number_float:
      return DataValue::from_float(j.get<double>());
    case T::string:
      return DataValue::str(j.get_ref<const std::string&>());
    case T::array: {
      // Checked before the elements are visited, so this recursion stops at kMaxValueNesting
      // levels of arrays.
      if (depth >= kMaxValueNesting) throw report_value_too_deep(kMaxValueNesting, false);
      std::vector<DataValue> items;
      items.reserve(j.size());
      for (const auto& e : j) items.push_back(value_from_json_at(e, depth + 1));
      return DataValue::list(std::move(items));
    }
    case T::object:
      // Measured before the copy, which would recurse as deep as the document.
      json_nesting(j, kMaxValueNesting - depth);
      // The levels of lists outside count against the object: inside 3 arrays it may nest
      // kMaxValueNesting - 3 levels. The count itself is dropped above, as only the throw matters.
      return DataValue::json(j);
    case T::binary: {
      std::vector<DataValue> items;
      for (auto b : j.get_binary()) items.push_back(DataValue::from_int(b));
      return DataValue::list(std::move(items));
    }
  }
  return DataValue::null();
}

}  // namespace

DataValue data_value_from_json(const nlohmann::json& j) { return value_from_json_at(j, 0); }

// The outer array is not counted as a level: the depth of every element starts again at 0.
std::vector<DataValue> collect_values(const nlohmann::json& array) {
  std::vector<DataValue> items;
  if (!array.is_array()) return items;
  items.reserve(array.size());
  for (const auto& e : array) items.push_back(data_value_from_json(e));
  return items;
}

DataValue data_value_from_owned_json(nlohmann::json&& j) {
  // Only an object can be moved in whole; other documents are converted element by element and `j`
  // is left as it was.
  if (j.is_object()) return DataValue::json(std::move(j));
  return data_value_from_json(j);
}

}  // namespace drelm
