// Helpers of the code-execution tool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nusk::tools {

// The retry hint for a missing Python module or Node.js package named in a run's trimmed
// standard error, or none.
std::optional<std::string> missing_package_hint(std::string_view error_text);

}  // namespace nusk::tools
