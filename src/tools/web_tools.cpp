// web_search and read_web_page (built on the HTTP client; see web_fetch).
#include "tools/registry.hpp"

namespace nusk::tools {

std::vector<ToolDefinition> web_tool_definitions() { return {}; }

}  // namespace nusk::tools
