// The chat's commands: the agent chat and its cancellation, titles, the model catalogue, the
// provider check and saving a chat into the vault; with the two smaller bodies behind them.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "chat/provider.hpp"
#include "state/command.hpp"
#include "vault/markdown_writer.hpp"

namespace nusk {

const CommandTable& chat_commands();

struct DbState;
struct IngestPayload;
struct ProviderStatus;

namespace chat {

// Writes the chat as a vault file, then indexes it when the file was written and the index is
// open (the DbState mutex held for the indexing only). Answers what was written. Errors: the
// writer's or the indexer's text, "DB lock error: " and the cause.
std::expected<VaultWriteResult, std::string> save_nusk_chat(const IngestPayload& payload,
                                                            DbState& db);

// The four provider kinds in a fixed order: the cloud ones available when their key is set,
// Ollama when it answers GET /api/tags with a success status within the probe's limits.
std::expected<std::vector<ProviderStatus>, std::string> check_providers(const ChatEnv& env);

}  // namespace chat
}  // namespace nusk
