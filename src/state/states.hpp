// The six managed states. Each is a mutex (Guarded) around its content, registered once at
// start-up and alive until the process ends.
//
// Lock order: a state's mutex is taken before any lock inside the handle it guards (DbState,
// then the connection's own mutex, which the store takes per statement group). Where one
// operation needs two states, KgState is taken before GraphCacheState.
//
// Texts for a poisoned lock: "Lock error: ", "DB lock error: ", "KG lock error: ",
// "Graph cache lock error: " (each followed by the cause), "Token lock error" alone and
// "Error: consent lock poisoned: " with the cause; for an absent store: "Database not
// initialized", "DB not initialized", "KG database not initialized", "KG not initialized".
// Which command uses which text is given with that command.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "common/fair_mutex.hpp"
#include "common/guarded.hpp"

namespace nusk {

// The conversation index's connection, with its own mutex inside (owned by the store).
class IndexDb;
// The knowledge-graph database; the engine does its own locking.
class KgDatabase;
inline constexpr const char* LOCK_ERROR = "Lock error: ";
inline constexpr const char* DB_LOCK_ERROR = "DB lock error: ";
inline constexpr const char* KG_LOCK_ERROR = "KG lock error: ";
inline constexpr const char* GRAPH_CACHE_LOCK_ERROR = "Graph cache lock error: ";
inline constexpr const char* TOKEN_LOCK_ERROR = "Token lock error";
inline constexpr const char* CONSENT_LOCK_ERROR = "Error: consent lock poisoned: ";
inline constexpr const char* DATABASE_NOT_INITIALIZED = "Database not initialized";
inline constexpr const char* DB_NOT_INITIALIZED = "DB not initialized";
inline constexpr const char* KG_DATABASE_NOT_INITIALIZED = "KG database not initialized";
inline constexpr const char* KG_NOT_INITIALIZED = "KG not initialized";

// The index connection opened at start-up, or none when opening failed; never replaced.
struct DbState {
  Guarded<std::optional<std::shared_ptr<IndexDb>>> db;
};

// The knowledge-graph database, or none; the graph reset replaces it. Its lockers are served
// in turn: indexing takes it once per conversation, and a command that asks meanwhile gets it
// after the conversation being written.
struct KgState {
  Guarded<std::optional<std::shared_ptr<KgDatabase>>, FairMutex> kg;
  // Opens the graph again while it is absent (it could not be opened, as on a full disk): called
  // under the lock by whatever needs the graph next, so it comes back once it can. Set before
  // the state is shared; empty in tests that want an absent graph to stay absent.
  std::function<std::expected<std::shared_ptr<KgDatabase>, std::string>()> reopen;
  // Recovers the graph found damaged while in use (kg/recovery.hpp), given the damage's text:
  // run on a thread of its own without the lock (kg_repair_after_damage), while `repairing`
  // is set and the graph answers KG_BEING_REPAIRED. Set with `reopen`; empty in tests that
  // want damage only reported.
  std::function<std::expected<std::shared_ptr<KgDatabase>, std::string>(const std::string&)> repair;
  std::atomic<bool> repairing{false};
};

// The graph's answer while a repair runs.
inline constexpr const char* KG_BEING_REPAIRED =
    "The knowledge graph is being repaired after damage was found in its files; try again in a "
    "moment";

// Said after the open's error while the graph is absent.
inline constexpr const char* KG_TRIED_AGAIN = "; it is tried again when the graph is next needed";

// The graph that `held` (KgState's content, its lock held) holds; when absent, opened through
// `state.reopen` and kept. Error: KG_DATABASE_NOT_INITIALIZED, followed by ": ", the open's
// error and KG_TRIED_AGAIN when it was tried.
inline std::expected<std::shared_ptr<KgDatabase>, std::string> kg_held_or_reopened(
    KgState& state, std::optional<std::shared_ptr<KgDatabase>>& held) {
  if (held && *held) return *held;
  if (state.repairing.load()) return std::unexpected(std::string(KG_BEING_REPAIRED));
  if (!state.reopen) return std::unexpected(std::string(KG_DATABASE_NOT_INITIALIZED));
  auto opened = state.reopen();
  if (!opened || !*opened) {
    return std::unexpected(std::string(KG_DATABASE_NOT_INITIALIZED) + ": " +
                           (opened ? std::string("no graph") : opened.error()) + KG_TRIED_AGAIN);
  }
  held = *opened;
  return *opened;
}

// After an operation on the graph failed with `error`: an I/O error of its store (a full disk)
// leaves RocksDB refusing every later write, also once there is room again, so the handle is let
// go (`held` cleared, its lock held) and the next need opens the graph anew through `reopen`.
// True when it was let go.
inline bool kg_forget_after_io_error(KgState& state,
                                     std::optional<std::shared_ptr<KgDatabase>>& held,
                                     const std::string& error) {
  if (!state.reopen || error.find("rocksdb::kIOError") == std::string::npos) return false;
  held.reset();
  return true;
}

// The graph page's answers (the view's JSON, cut to its size) by the seed limit they were
// built for.
struct GraphCacheState {
  Guarded<std::map<std::uint64_t, std::shared_ptr<const std::string>>> cache;
};

// The auth token text; the ingest server holds the same handle, so a refreshed token counts
// for it at once.
struct TokenState {
  std::shared_ptr<Guarded<std::string>> token = std::make_shared<Guarded<std::string>>();
};

// Pending code-run consents: request id to the one-shot channel that carries yes or no.
struct CodeConsentState {
  std::shared_ptr<Guarded<std::map<std::string, std::promise<bool>>>> pending =
      std::make_shared<Guarded<std::map<std::string, std::promise<bool>>>>();
};

// The cancellation of each running agent chat, by conversation id.
struct AgentCancelState {
  Guarded<std::map<std::string, std::stop_source>> running;
};

}  // namespace nusk
