// The written digest: a model writes a short Markdown text from the graph's projects, their
// conversations and summaries, and the conversations of the last seven days. The last digest is
// kept in the graph (row "latest") and handed out again, without asking a model, for the rest of
// its UTC day while the index's fingerprint (conv_hash) is unchanged.
//
// No lock is held while the model is asked: each index and graph read takes and releases its
// state for itself.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "records/digest.hpp"

namespace nusk {
struct DbState;
struct ConversationRow;
namespace chat {
struct ChatEnv;
}
}  // namespace nusk

namespace nusk::digest {

class Clock;
class GraphSource;

inline constexpr const char* NO_DIGEST_DATA =
    "No projects or summaries found yet. Index your vault in the Knowledge tab to generate a "
    "digest.";

// "N:U": the number of conversations and the updated_at of the first of the list (newest
// created), "none" when it has none or the list is empty.
std::string conv_hash(const std::vector<ConversationRow>& conversations);

// Errors: the index's and the graph's texts ("Database not initialized", "KG database not
// initialized", ...), the provider's texts (requests.hpp). A failure to store the new digest is
// ignored.
std::expected<DigestResult, std::string> generate_digest(
    DbState& db, const GraphSource& graph, const chat::ChatEnv& env, const Clock& clock,
    bool force_refresh, const std::optional<std::string>& provider);

}  // namespace nusk::digest
