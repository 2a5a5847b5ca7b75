// The agent's tools as the chat loops take them: the registry behind the chat's tool seam.
#pragma once

#include "chat/agent_tools.hpp"

namespace nusk::lib {

// The registry's tools for the privacy mode, in both schema forms, with an executor that lends
// each call the run's index, graph, settings, window, consent state and conversation id.
chat::ToolBox registry_tool_box(bool restricted);

}  // namespace nusk::lib
