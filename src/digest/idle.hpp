// One pass of the idle summarizer: at most four conversations idle for five minutes or more,
// with no digest row yet (or a failed one that is due again), are judged by a model; a success
// stores the summary in the graph and the judgment in the index as a 'pending' row, a failure
// an 'error' row whose retry time grows with each failure of its kind. The pass also halts the
// summarizer (in config.toml) when nothing has been summarised for the configured days.
//
// The pass blocks its thread (model requests, a 6-second pause between conversations on the
// given clock); it keeps nothing between passes. The graph is taken from its source for each
// graph call and never held across a model request, so a graph reset between two calls only
// sends the later ones to the new graph. The "[digest] " lines go to standard error; the halt
// is logged under nusk_lib::commands.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/time.hpp"

namespace nusk {
class IndexDb;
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

// The base and cap of the retry delay, in minutes, for a failure kind ("auth", "transient",
// "rate_limit", "context_length", "vault_io"; any other text as "other": 60 and 1440).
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

// What a pass works with.
struct IdleContext {
  std::shared_ptr<IndexDb> db;
  std::shared_ptr<const GraphSource> graph;
  const chat::ChatEnv* chat = nullptr;
  const Clock* clock = nullptr;
  std::stop_token stop = {};  // ends the pause between conversations (and so the pass) early
};

// The counts of one pass, or the candidate query's error text. Switched off
// (digest_auto_summarize false) or halted: four zeros, nothing asked.
std::expected<IdleTickCounts, std::string> idle_summarizer_tick(const IdleContext& context);

}  // namespace nusk::digest
