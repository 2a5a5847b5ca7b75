// The Claude Code workspace's commands: scanning projects, memory and skills, reading
// instructions and settings, writing, copying, comparing and deleting files, and the scan
// settings and templates.
#pragma once

#include "state/command.hpp"

namespace nusk {

const CommandTable& claude_commands();

}  // namespace nusk
