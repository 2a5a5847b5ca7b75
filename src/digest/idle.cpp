/*
 * Summarizes conversations that have gone quiet, a few in each pass, and keeps the outcome in the
 * graph and the index. idle_summarizer_tick loads the settings, checks the halt, picks candidates,
 * and for each one reads the vault file, asks the model for a judgment and an embedding, and
 * stores the summary before the index is told. A failure of one conversation is recorded with a
 * retry schedule and the pass goes on, while an unavailable graph or a failed candidate query ends
 * it with an error. The helpers for stored times, retry waits and the settings digest serve these
 * steps.
 */
#include "digest/idle.hpp"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "common/sha256.hpp"
#include "config/paths.hpp"
#include "config/settings.hpp"
#include "db/digest_store.hpp"
#include "digest/activity.hpp"
#include "digest/clock.hpp"
#include "digest/graph.hpp"
#include "digest/reply.hpp"
#include "digest/report.hpp"
#include "digest/requests.hpp"
#include "vault/vault_file.hpp"

namespace nusk::digest {
namespace {

constexpr std::int64_t IDLE_MINUTES = 5;
constexpr std::int64_t CANDIDATES_PER_PASS = 4;
constexpr std::int64_t DEFAULT_AUTO_HALT_DAYS = 3;
// Falls between candidates, so a full pass of four waits three times, 18 seconds in all.
constexpr auto PAUSE_BETWEEN = std::chrono::seconds(6);

// The halt check; true when the pass must stop as halted.
bool auto_halted(const IdleContext& context, const AppConfig& config, bool config_loaded) {
  // Zero or a negative number of days turns the halt off. When config.toml could not be loaded,
  // the days come from the default settings.
  const std::int64_t days = config.idle_summarizer_auto_halt_days.value_or(DEFAULT_AUTO_HALT_DAYS);
  if (days <= 0) return false;
  auto timing = read_digest_timing(*context.db);
  // A failed read and a missing start both mean that no bad state is known, so the pass may go on.
  if (!timing || !timing->bad_state_start) return false;
  const SysNanos now = context.clock->wall_now();
  if (!elapsed_at_least_days(*timing->bad_state_start, now, days)) return false;
  auto log = logger("nusk_lib::commands");
  // An unreadable config.toml is never replaced: the halt then holds for this pass only.
  if (config_loaded) {
    const std::string halted_at = format_rfc3339_utc(now);
    // The change is made through update_config and touches only the two halt fields; the config
    // copy held by the running pass stays as it was.
    auto saved = update_config([&](AppConfig& c) {
      c.idle_summarizer_halted = true;
      c.idle_summarizer_halted_at = halted_at;
    });
    if (!saved) {
      log->error("Failed to persist idle summarizer halt flag: {}. Continuing in-memory only.",
                 saved.error());
    }
  }
  log->warn(
      "Idle summarizer auto-halted: no successful summary in {} days (bad state began {}). Manual "
      "resume required via cmd_resume_idle_summarizer.",
      days, *timing->bad_state_start);
  // The pass stops even if the flag could not be saved; the next pass then runs this check again.
  return true;
}

// `failure.first` (the first model's failure) chooses the kind; `failure.text` is recorded.
void record_failure(const IdleContext& context, const std::string& conversation_id,
                    const JudgmentError& failure, IdleTickCounts& counts) {
  const std::string& error = failure.text;
  const std::string kind = classify_llm_error(failure.first);
  note_summary_failure(error, kind, format_rfc3339_utc(context.clock->wall_now()));
  const RetrySchedule schedule = retry_schedule(kind);
  // The schedule only supplies the limits; the failure count and the actual delay come back from
  // the index. If recording fails, that is printed and the failure is still counted below.
  auto recorded = record_summary_failure(*context.db, conversation_id, kind, schedule.base_minutes,
                                         schedule.cap_minutes);
  if (recorded) {
    print_digest_line("[digest] idle summary FAILED for " + conversation_id + " (kind=" + kind +
                      ", failure #" + std::to_string(recorded->failure_count) + ", retry_in=" +
                      std::to_string(recorded->retry_delay_minutes) + "min): " + error);
  } else {
    print_digest_line("[digest] idle summary FAILED for " + conversation_id + " (kind=" + kind +
                      "): " + error + " (also failed to record: " + recorded.error() + ")");
  }
  if (kind == "rate_limit") {
    ++counts.rate_limited;
  } else {
    ++counts.failed_other;
  }
}

// True when the graph already holds a summary of the conversation (a failed read counts as
// none).
bool summarised_in_graph(const GraphSource& source, const std::string& conversation_id) {
  // Any doubt answers false, which leads to a new model request whose summary replaces the row,
  // rather than to a conversation without one.
  auto graph = source.current();
  if (!graph) return false;
  auto row = (*graph)->summary(conversation_id);
  return row && *row;
}

KgResult store_summary(const GraphSource& source, const std::string& conversation_id,
                       const SummaryJudgment& j, const std::vector<double>& embedding) {
  // The graph is fetched again here because the model requests before this can take long, and the
  // state may hold another database by now.
  auto graph = source.current();
  if (!graph) return std::unexpected(locked_error_text(graph.error()));
  return (*graph)->put_summary(conversation_id, j.summary, j.project_hint, j.phase, j.key_decisions,
                               j.key_topics, embedding);
}

}  // namespace

// Comparing and remembering happen under one lock, so of several callers bringing the same new
// digest only one is told of the change.
bool SettingsMemory::changed(const std::string& digest) {
  std::lock_guard lock(mutex_);
  const bool differs = seen_ != digest;
  seen_ = digest;
  return differs;
}

// Reduces the provider keys and model assignments to one hash, so that SettingsMemory can notice a
// change without keeping the keys themselves.
std::string provider_settings_digest(const AppConfig& config) {
  Sha256 digest;
  // Each part is preceded by its length, so no two settings give the same bytes.
  auto part = [&](std::string_view text) {
    // For example "ab" and "c" give "2:ab1:c", while "a" and "bc" give "1:a2:bc"; joined bare,
    // both would be "abc".
    digest.update(std::to_string(text.size()) + ":");
    digest.update(text);
  };
  for (const auto* key :
       {&config.openai_api_key, &config.anthropic_api_key, &config.openrouter_api_key}) {
    // The marker tells a key that is absent from one that is present but empty, since both give an
    // empty text in the next part.
    part(*key ? "set" : "unset");
    part(key->value_or(""));
  }
  for (const auto& [role, entries] : config.model_assignments.value_or(ModelAssignments{})) {
    part(role);
    for (const auto& entry : entries) {
      part(entry.provider);
      part(entry.model);
    }
  }
  return digest.final_hex();
}

// Gives the base wait and its cap in minutes: 1440 is a day and 10080 a week. Where the two are
// equal, as for "auth", the wait has no room to grow.
RetrySchedule retry_schedule(std::string_view kind) {
  if (kind == "auth" || kind == "missing_key") return {1440, 1440};
  if (kind == "transient") return {15, 180};
  if (kind == "rate_limit") return {30, 360};
  if (kind == "context_length") return {1440, 10080};
  return {60, 1440};  // "vault_io", "other" and anything else
}

std::optional<SysNanos> parse_stored_time(std::string_view text) {
  if (auto time = parse_rfc3339(text)) return time->utc;
  // The index's datetime('now') form has no offset; it is UTC.
  if (auto time = parse_rfc3339(std::string(text) + "Z")) return time->utc;
  // For elapsed_at_least_days an unreadable time means that nothing has elapsed, so it cannot
  // cause a halt.
  return std::nullopt;
}

bool elapsed_at_least_days(std::string_view time_text, SysNanos now, std::int64_t days) {
  if (days <= 0) return false;
  auto time = parse_stored_time(time_text);
  if (!time) return false;
  // The 128-bit sums matter because days comes from the settings: 64-bit nanoseconds overflow at
  // about 106,751 days.
  const __int128 elapsed =
      static_cast<__int128>(now.time_since_epoch().count()) - time->time_since_epoch().count();
  const __int128 needed = static_cast<__int128>(days) * 86'400 * 1'000'000'000;
  // The limit itself counts: with 3 days, exactly 259,200 seconds is enough. A start later than
  // now gives a negative value and answers false.
  return elapsed >= needed;
}

std::expected<IdleTickCounts, std::string> idle_summarizer_tick(const IdleContext& context) {
  auto loaded = load_config();
  const bool config_loaded = loaded.has_value();
  const AppConfig config = config_loaded ? std::move(*loaded) : app_config_default();
  IdleTickCounts counts;
  // Unset values mean that summarizing is on and not halted. A pass that is switched off is not an
  // error; it returns zero counts.
  if (!config.digest_auto_summarize.value_or(true) ||
      config.idle_summarizer_halted.value_or(false)) {
    return counts;
  }
  if (auto_halted(context, config, config_loaded)) return counts;
  // This must come before the candidates are chosen, so that conversations made due again can be
  // picked in this same pass. Without a settings memory the step is left out.
  if (context.settings && context.settings->changed(provider_settings_digest(config))) {
    const std::vector<std::string> kinds(KEY_FAILURE_KINDS.begin(), KEY_FAILURE_KINDS.end());
    // A failure here is passed over: those conversations then keep their scheduled retry time.
    if (auto due = make_failures_due(*context.db, kinds); due && *due > 0) {
      print_digest_line("[digest] provider settings changed: retrying " + std::to_string(*due) +
                        " conversation(s) that failed for their key");
    }
  }

  auto candidates = summarization_candidates(*context.db, IDLE_MINUTES, CANDIDATES_PER_PASS);
  if (!candidates) return std::unexpected(candidates.error());
  for (std::size_t i = 0; i < candidates->size(); ++i) {
    // No wait precedes the first candidate. When the sleep is cut short by a stop, the counts so
    // far are returned as a normal result.
    if (i > 0 && !context.clock->sleep(PAUSE_BETWEEN, context.stop)) break;
    const auto& candidate = (*candidates)[i];
    const std::string& id = candidate.conversation_id;
    // The graph is asked for (opened again when it went away) before any model is: a summary
    // with no graph to keep it is never paid for. The pass ends; the conversation keeps its turn.
    if (auto lease = context.graph->locked(); !lease) {
      // Counts from earlier candidates are not returned with the error, but their stored summaries
      // remain.
      return std::unexpected(locked_error_text(lease.error()));
    }

    // The lease ended with the if statement above, so this call can take the state's mutex itself,
    // and no model request runs while it is held.
    if (summarised_in_graph(*context.graph, id)) {
      (void)upsert_digest_judgment(*context.db, id, std::nullopt, std::nullopt, std::nullopt);
      ++counts.skipped;
      continue;
    }
    // Only a plain file of the vault is read: a row whose file lies elsewhere, a link, a FIFO,
    // a private or hard-linked file fails here as this conversation's error, and the pass goes
    // on.
    auto vault = vault_dir();
    // A vault directory that cannot be found is turned into the same kind of error as an
    // unreadable file, so one branch handles both.
    auto file = vault ? read_vault_text(candidate.file_path, *vault)
                      : std::expected<std::string, std::string>(std::unexpected(vault.error()));
    if (!file) {
      const std::string error = "Failed to read file: " + file.error();
      print_digest_line("[digest] idle vault read failed for " + id + ": " + error);
      // record_failure is not used here because the kind is already known and needs no classifying
      // from a model's error text.
      note_summary_failure(error, "vault_io", format_rfc3339_utc(context.clock->wall_now()));
      const RetrySchedule schedule = retry_schedule("vault_io");
      (void)record_summary_failure(*context.db, id, "vault_io", schedule.base_minutes,
                                   schedule.cap_minutes);
      ++counts.failed_other;
      continue;
    }
    auto judgment = request_summary_judgment(*context.chat, config, candidate.title, *file);
    if (!judgment) {
      record_failure(context, id, judgment.error(), counts);
      continue;
    }
    // The result is a plain vector with no error to test, so the summary is stored whatever the
    // embedding holds.
    const auto embedding = request_summary_embedding(*context.chat, config, *judgment);
    if (auto stored = store_summary(*context.graph, id, *judgment, embedding); !stored) {
      // There is no model failure behind this, so the graph's error serves both to choose the kind
      // and as the recorded text.
      record_failure(context, id, {stored.error(), stored.error()}, counts);
      continue;
    }
    // Success is counted once the graph has the summary. The index update below may fail
    // unnoticed; if the conversation is offered again, the check in the graph skips it without
    // asking a model.
    ++counts.summarized;
    note_summary_success();
    std::optional<std::string> reason;
    // An empty reason is passed on as no value rather than as an empty text.
    if (!judgment->attention_reason.empty()) reason = judgment->attention_reason;
    (void)upsert_digest_judgment(*context.db, id, judgment->summary, judgment->is_unresolved,
                                 reason);
    print_digest_line("[digest] idle summary OK: " + id + " \u2014 \"" + candidate.title +
                      "\" (unresolved=" + (judgment->is_unresolved ? "true" : "false") + ")");
  }
  return counts;
}

}  // namespace nusk::digest
