// The browser extension's commands: its connection status, the sync it is asked to run or
// stop, a new token with the connect page, and the packed extension.
#pragma once

#include "state/command.hpp"

namespace nusk {

const CommandTable& server_commands();

}  // namespace nusk
