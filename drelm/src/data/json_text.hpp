#pragma once
// The compact JSON text of a document: the identity of a Json value (its order, equality, hash
// and key encoding all use it). No white space; object members in key byte order; strings with
// only '"', '\\' and control characters escaped; integers in decimal; floats by the shortest
// round-trip digits: 0.0 / -0.0, plain decimal with a fraction digit from 1e-5 up to 1e16,
// otherwise d[.ddd]e(+|-)exp. Non-finite floats are written null.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace drelm {

void write_compact_json(const nlohmann::json& doc, std::string& out);
std::string compact_json(const nlohmann::json& doc);
// One float by the rule above (finite input).
void write_json_float(double x, std::string& out);
// A JSON string literal with the escapes above.
void write_json_string(std::string_view s, std::string& out);

// Reading escapes: the character that the letter after a backslash stands for ('"', '\\', '/',
// 'b', 'f', 'n', 'r', 't'); nothing for any other letter ('u' included, which its reader handles).
std::optional<char> json_escape_char(char letter);

}  // namespace drelm
