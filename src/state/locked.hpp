// Entering a managed state for one store call: take the state's mutex, refuse a poisoned lock
// and an absent store with the state's texts, run the operation with the mutex held, release.
// An exception that leaves the operation poisons the state.
#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "state/states.hpp"

namespace nusk {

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
