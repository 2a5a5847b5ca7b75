// The agent tools' commands: the knowledge base (adding, removing, listing, reading, searching
// and grepping its files), the answer to a code-run consent, and the small path, clipboard and
// file helpers of the file pickers.
#pragma once

#include "state/command.hpp"

namespace nusk {

const CommandTable& tools_commands();

}  // namespace nusk
