// The Obsidian export's commands: checking a target folder and exporting the vault into it.
#pragma once

#include "state/command.hpp"

namespace nusk {

const CommandTable& export_commands();

}  // namespace nusk
