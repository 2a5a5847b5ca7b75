// Pieces the file readers share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "syntax/program.hpp"

namespace drelm {

// The local path of a "file://" URL; any other text fails with requests_disabled_text().
std::string local_path_of(std::string_view url);
// The whole file; a plain error naming the path when it cannot be opened or read.
std::string read_local_file(const std::string& path);
// A boolean option as written in the map, for output arities: none when absent, else it must be
// a boolean constant (parser::no_algo_arity otherwise).
std::optional<bool> bool_in_map(const FixedRuleOptions& options, std::string_view name,
                                std::string_view rule, SourceSpan span);

}  // namespace drelm
