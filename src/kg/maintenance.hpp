// The graph's maintenance commands: a text summary of its contents, and a reset that replaces
// its database folder with a fresh one.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "state/states.hpp"

namespace nusk {

class TimeSource;

// How long a reset waits for the other holders of the database to let it go.
inline constexpr std::chrono::milliseconds KG_RESET_WAIT{3000};
inline constexpr const char* KG_BUSY = "KG database is busy; try again";

// "Entities: {n}\nRelationships: {n}\nConversations indexed: {n}\n\nTop entities:\n" and one
// line "  • {name} ({frequency})" per top entity (at most 10), most frequent first. KgState is
// held while the text is built. Errors: "KG lock error: ", "KG database not initialized",
// kg_stats's.
std::expected<std::string, std::string> kg_summary_text(KgState& kg);

// With KgState held throughout: waits (on `clock`, up to KG_RESET_WAIT) until the state holds
// the only reference to the database, so that no later write of another holder goes into a
// removed folder and RocksDB is closed before the folder goes; then removes kg.db, opens a
// fresh database there (once more after removing it again, if the first opening fails), puts
// it into the state and empties the graph cache. Answers "KG database reset successfully.".
// Errors: "KG lock error: ", "KG database is busy; try again" (nothing removed, the state
// unchanged), the data folder's, "Failed to reinit KG database: {second} (first attempt:
// {first})" (the state then empty), "Graph cache lock error: " (the new database stays). A
// folder that cannot be removed prints "Warning: failed to remove KG directory: {cause}" on
// standard error.
std::expected<std::string, std::string> kg_reset_database(KgState& kg, GraphCacheState& cache,
                                                          TimeSource& clock);

}  // namespace nusk
