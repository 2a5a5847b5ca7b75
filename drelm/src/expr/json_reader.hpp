// Reads one RFC 8259 JSON text into a document, as `parse_json` needs it: at most 127 levels of
// nesting, integers without fraction or exponent kept as integers (unsigned when not negative),
// a repeated key keeping its last value. A fault is described as "<what> at line L column C".
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace drelm {

std::expected<nlohmann::json, std::string> read_json_text(std::string_view text);

}  // namespace drelm
