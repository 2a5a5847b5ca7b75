// The bodies of the commands over the settings, the token, the vault and the index. The index
// commands take DbState's mutex for the whole operation: "Lock error: " and the cause when it
// is poisoned, "Database not initialized" when the index failed to open at start-up.
#pragma once

#include "lib/commands.hpp"

namespace nusk::lib {

CommandResult body_get_config(const Args& args);
CommandResult body_set_config(const Args& args);
CommandResult body_get_token(const Args& args);
CommandResult body_vault_path(const Args& args);
CommandResult body_vault_tree(const Args& args);
CommandResult body_get_conversation(const Args& args);
CommandResult body_list_conversations(const Args& args);
CommandResult body_search(const Args& args);
CommandResult body_reindex(const Args& args);
CommandResult body_rename_conversation(const Args& args);
CommandResult body_delete_conversation(const Args& args);

}  // namespace nusk::lib
