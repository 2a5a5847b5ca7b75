// JSON text to a free-form value, with the reader's located messages
// ("trailing comma at line 1 column 5") and nesting of 128 levels refused.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "json/source.hpp"

namespace nusk::json {

// The whole text as one value; only white space may follow it. A repeated key keeps its last
// value; objects are held in ascending byte order of their keys.
std::expected<nlohmann::json, std::string> parse(std::string_view text);

// As parse, telling a syntax fault from a data fault (the latter cannot arise here, but
// callers that map faults to statuses use the same type as the record readers).
std::expected<nlohmann::json, ReadFault> parse_fault(std::string_view text);

}  // namespace nusk::json
