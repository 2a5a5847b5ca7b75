// The bodies of the chat commands: the agent chat, titles, the model catalogue, the provider
// check and saving a chat into the vault.
#pragma once

#include "lib/commands.hpp"

namespace nusk::lib {

CommandResult body_agent_chat(const Args& args);
CommandResult body_generate_title(const Args& args);
CommandResult body_list_models(const Args& args);
CommandResult body_check_providers(const Args& args);
CommandResult body_save_nusk_chat(const Args& args);

}  // namespace nusk::lib
