// The settings' commands: reading and saving `config.toml` whole, and reading the token.
#pragma once

#include "state/command.hpp"

namespace nusk {

const CommandTable& settings_commands();

}  // namespace nusk
