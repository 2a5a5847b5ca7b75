// One pass of the idle summarizer: at most four conversations idle for five minutes or more,
// with no digest row yet (or a failed one that is due again), are judged by a model; a success
// stores the summary in the graph and the judgment in the index as a 'pending' row, a failure
// an 'error' row whose retry time grows with each failure of its kind. The pass also halts the
// summarizer (in config.toml) when nothing has been summarised for the configured days.
//
// A failure for a missing or refused key ("missing_key", "auth") waits until the provider
// settings (the API keys and the models by role) change: the first pass that sees them other
// than the pass before (or the first pass of the context's settings memory) makes those rows
// due at once.
//
// The pass blocks its thread (model requests, a 6-second pause between conversations on the
// given clock); it keeps nothing between passes but the settings memory. The graph is taken from
// its source for each graph call and never held across a model request, so a graph reset between
// two calls only sends the later ones to the new graph. The "[digest] " lines go to standard error;
// the halt is logged under nusk_lib::commands.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/time.hpp"

namespace nusk {
class IndexDb;
struct AppConfig;
namespace chat {
struct ChatEnv;
}
}  // namespace nusk

namespace nusk::digest {

class Clock;
class GraphSource;

struct IdleTickCounts {
  std::uint64_t summarized = 0;
  std::uint64_t rate_limited = 0;
  std::uint64_t failed_other = 0;
  std::uint64_t skipped = 0;
  bool operator==(const IdleTickCounts&) const = default;
};

// The base and cap of the retry delay, in minutes, for a failure kind ("auth", "missing_key",
// "transient", "rate_limit", "context_length", "vault_io"; any other text as "other": 60 and
// 1440).
struct RetrySchedule {
  std::int64_t base_minutes = 60;
  std::int64_t cap_minutes = 1440;
};
RetrySchedule retry_schedule(std::string_view kind);

// A stored time: RFC 3339, or the index's own "YYYY-MM-DD HH:MM:SS" form read as UTC.
std::optional<SysNanos> parse_stored_time(std::string_view text);

// True when `days` > 0, the text reads (parse_stored_time) and at least `days` whole days have
// passed from it to `now`, to the nanosecond.
bool elapsed_at_least_days(std::string_view time_text, SysNanos now, std::int64_t days);

// What the passes of one summarizer remember between them: a digest of the provider
// settings the last pass saw. Thread-safe.
class SettingsMemory {
 public:
  // True when `digest` differs from the one seen before (or none was); remembers it.
  bool changed(const std::string& digest);

 private:
  std::mutex mutex_;
  std::optional<std::string> seen_;
};

// The failure kinds that a change of the provider settings retries at once.
inline constexpr std::array<std::string_view, 2> KEY_FAILURE_KINDS = {"missing_key", "auth"};

// A digest of what a missing or refused key depends on: the three API keys and the models by
// role.
std::string provider_settings_digest(const AppConfig& config);

// What a pass works with.
struct IdleContext {
  std::shared_ptr<IndexDb> db;
  std::shared_ptr<const GraphSource> graph;
  const chat::ChatEnv* chat = nullptr;
  const Clock* clock = nullptr;
  std::stop_token stop = {};  // ends the pause between conversations (and so the pass) early
  std::shared_ptr<SettingsMemory> settings;  // none: key failures wait for their time
};

// The counts of one pass, or the candidate query's error text, or the graph's when it cannot be
// had before a conversation is judged (then no model is asked for it). Switched off
// (digest_auto_summarize false) or halted: four zeros, nothing asked.
std::expected<IdleTickCounts, std::string> idle_summarizer_tick(const IdleContext& context);

}  // namespace nusk::digest
