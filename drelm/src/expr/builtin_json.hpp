// The conversions between values, JSON documents and text that the built-ins share, and the
// reading of a document by key, index or path. These belong to the built-ins: the engine's
// general value/JSON conversion differs for bytes, UUIDs and non-finite floats.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "drelm/value.hpp"

namespace drelm {

// Null/Bot null; Bool; Int; finite Float (else null); Str; Bytes and Uuid as arrays of byte
// values; Regex its pattern; List and Set arrays; Vec an array of numbers (non-finite null);
// Json itself; Validity [timestamp, is_assert].
nlohmann::json builtin_value_to_json(const DataValue& v);
// A Str's text; a Json string's content; otherwise the compact text of the JSON form.
std::string builtin_value_to_text(const DataValue& v);
// null Null; booleans Bool; integers in the signed range Int; larger unsigned ones and floats
// Float; strings Str; arrays and objects Json.
DataValue builtin_json_to_value(const nlohmann::json& j);

// Reads `doc` (a Json) by a Str key, a Num index or a List path; the error is the message.
std::expected<DataValue, std::string> json_get(const DataValue& doc, const DataValue& key);

// Merges `next` into `acc`: objects key by key recursively, arrays appended, otherwise `next`.
void json_deep_merge(nlohmann::json& acc, const nlohmann::json& next);

}  // namespace drelm
