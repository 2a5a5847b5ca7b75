// The idle summarizer's state as the settings and the digest items show it, and lifting its
// halt. Both run on the event-loop thread; DbState is held only for the timing query.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/digest_store.hpp"

namespace nusk {
struct DbState;
}

namespace nusk::digest {

struct IdleSummarizerStatus {
  bool halted = false;
  std::optional<std::string> halted_at;
  std::optional<std::string> last_success_at;
  std::optional<std::string> bad_state_started_at;
  std::int64_t auto_halt_days = 3;
  bool digest_auto_summarize = true;
  // From the digest workers (activity.hpp): the last failure and a rate-limit pause's end.
  std::optional<std::string> last_error;
  std::optional<std::string> last_error_kind;
  std::optional<std::string> last_error_at;
  std::optional<std::string> paused_until;
  // The conversations whose summary failed and that wait for their retry, by failure kind.
  std::vector<WaitingFailures> waiting;
};

// {"halted","halted_at","last_success_at","bad_state_started_at","auto_halt_days",
// "digest_auto_summarize","last_error","last_error_kind","last_error_at","paused_until",
// "waiting":[{"kind","count"}, ...]}, compact.
std::string idle_summarizer_status_to_json(const IdleSummarizerStatus& status);

// The settings (the defaults when config.toml cannot be read) and the index's digest times.
// Errors: "Lock error: ...", "Database not initialized", the timing query's text.
std::expected<IdleSummarizerStatus, std::string> idle_summarizer_status(DbState& db);

// Sets idle_summarizer_halted to false and removes idle_summarizer_halted_at, then answers the
// status. A config.toml that cannot be read is left as it is: "Failed to clear halt flag: " and
// the loader's text; so is a failed write.
std::expected<IdleSummarizerStatus, std::string> resume_idle_summarizer(DbState& db);

}  // namespace nusk::digest
