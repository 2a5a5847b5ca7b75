// The default text of tools.md, the document that describes the agent's tools to the model.
#pragma once

#include <string_view>

namespace nusk {

// UTF-8, lines ended by a line feed; fixed so that a deleted tools.md comes back the same.
extern const std::string_view DEFAULT_TOOLS_MD;

}  // namespace nusk
