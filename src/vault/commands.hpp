// The conversation store's commands: listing, reading, searching, renaming and deleting
// conversations, re-indexing, the vault's path and tree, and the vault's maintenance (sizes,
// clearing, opening, revealing, migrating downloads).
#pragma once

#include "state/command.hpp"

namespace nusk {

const CommandTable& vault_commands();

}  // namespace nusk
