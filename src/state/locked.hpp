// Entering a managed state for one store call: take the state's mutex, refuse a poisoned lock
// and an absent store with the state's texts, run the operation with the mutex held, release.
// An exception that leaves the operation poisons the state.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "state/states.hpp"

namespace nusk {

using DbStateGuard = Guarded<std::optional<std::shared_ptr<IndexDb>>>::Guard;
using KgStateGuard = Guarded<std::optional<std::shared_ptr<KgDatabase>>, FairMutex>::Guard;

// The state locked for the caller's one store operation (it may hold no store: the caller
// finds it empty). A poisoned lock is released at once: "DB lock: " (or "KG lock error: ")
// followed by the cause.
inline std::expected<DbStateGuard, std::string> lock_db_state(DbState& state) {
  auto guard = state.db.lock();
  if (!guard) return std::unexpected("DB lock: " + guard.error());
  return std::move(*guard);
}
inline std::expected<KgStateGuard, std::string> lock_kg_state(KgState& state) {
  auto guard = state.kg.lock();
  if (!guard) return std::unexpected(KG_LOCK_ERROR + guard.error());
  return std::move(*guard);
}

// Runs `operation(IndexDb&)` with DbState's mutex held; its value or its error text. Errors:
// "Lock error: " and the cause, "Database not initialized", or the operation's own.
template <typename F>
auto with_db_state(DbState& state, F&& operation) -> std::invoke_result_t<F, IndexDb&> {
  auto guard = state.db.lock();
  if (!guard) return std::unexpected(LOCK_ERROR + guard.error());
  if (!**guard || !***guard) return std::unexpected(std::string(DATABASE_NOT_INITIALIZED));
  return std::forward<F>(operation)(****guard);
}

}  // namespace nusk
