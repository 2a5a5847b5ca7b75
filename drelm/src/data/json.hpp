#pragma once
// Plain conversion between values and JSON documents (no variant tags).
// Value to JSON: Null null, Bool, Int an integer, a finite Float a float (NaN null, infinities the
// strings "INFINITY" / "NEGATIVE_INFINITY"), Str a string, Bytes standard base64, Uuid its
// hyphenated text, Regex its pattern, List / Set arrays, Vec an array of floats (non-finite null),
// Json the document, Validity [timestamp, is_assert]. Bot has no JSON form (internal error
// "found bottom").
// JSON to value: null, booleans, integers within int64 as Int (larger unsigned ones the nearest
// Float), floats as Float, strings as Str, arrays as Lists, objects as Json values (whole). A
// document nested deeper than kMaxValueNesting is refused (eval::value_too_deep) before anything
// deeper is read: documents from outside may nest far deeper than a stack allows.
#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "drelm/value.hpp"

namespace drelm {

nlohmann::json data_value_to_json(const DataValue& v);
DataValue data_value_from_json(const nlohmann::json& j);
// The same conversion taking the document over: an object moves into the Json value whole.
DataValue data_value_from_owned_json(nlohmann::json&& j);
// The elements of a JSON array, each converted by data_value_from_json (empty for a non-array).
std::vector<DataValue> collect_values(const nlohmann::json& array);

// How deep arrays and objects nest in `doc` (0 for a scalar), counted without recursion; throws
// eval::value_too_deep when that passes `limit`.
std::uint32_t json_nesting(const nlohmann::json& doc, std::uint32_t limit = kMaxValueNesting);

}  // namespace drelm
