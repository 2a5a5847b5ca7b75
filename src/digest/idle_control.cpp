#include "digest/idle_control.hpp"

#include <spdlog/spdlog.h>

#include <utility>

#include "common/logging.hpp"
#include "config/settings.hpp"
#include "db/digest_store.hpp"
#include "digest/activity.hpp"
#include "json/writer.hpp"
#include "kg/locked.hpp"

namespace nusk::digest {

std::string idle_summarizer_status_to_json(const IdleSummarizerStatus& status) {
  json::JsonWriter out;
  out.begin_object();
  out.key("halted");
  out.boolean(status.halted);
  out.key("halted_at");
  out.string_or_null(status.halted_at);
  out.key("last_success_at");
  out.string_or_null(status.last_success_at);
  out.key("bad_state_started_at");
  out.string_or_null(status.bad_state_started_at);
  out.key("auto_halt_days");
  out.signed_integer(status.auto_halt_days);
  out.key("digest_auto_summarize");
  out.boolean(status.digest_auto_summarize);
  out.key("last_error");
  out.string_or_null(status.last_error);
  out.key("last_error_kind");
  out.string_or_null(status.last_error_kind);
  out.key("last_error_at");
  out.string_or_null(status.last_error_at);
  out.key("paused_until");
  out.string_or_null(status.paused_until);
  out.key("waiting");
  out.begin_array();
  for (const auto& waiting : status.waiting) {
    out.begin_object();
    out.key("kind");
    out.string(waiting.kind);
    out.key("count");
    out.signed_integer(waiting.count);
    out.end_object();
  }
  out.end_array();
  out.end_object();
  return out.take();
}

std::expected<IdleSummarizerStatus, std::string> idle_summarizer_status(DbState& db) {
  auto loaded = load_config();
  const AppConfig config = loaded ? *loaded : app_config_default();
  auto timing = with_db_state(db, [](IndexDb& index) { return read_digest_timing(index); });
  if (!timing) return std::unexpected(timing.error());
  auto waiting = with_db_state(db, [](IndexDb& index) { return count_waiting_failures(index); });
  if (!waiting) return std::unexpected(waiting.error());
  IdleSummarizerStatus status;
  status.halted = config.idle_summarizer_halted.value_or(false);
  status.halted_at = config.idle_summarizer_halted_at;
  status.last_success_at = timing->last_success;
  status.bad_state_started_at = timing->bad_state_start;
  status.auto_halt_days = config.idle_summarizer_auto_halt_days.value_or(3);
  status.digest_auto_summarize = config.digest_auto_summarize.value_or(true);
  SummarizerActivity activity = summarizer_activity();
  status.last_error = std::move(activity.last_error);
  status.last_error_kind = std::move(activity.last_error_kind);
  status.last_error_at = std::move(activity.last_error_at);
  status.paused_until = std::move(activity.paused_until);
  status.waiting = std::move(*waiting);
  return status;
}

std::expected<IdleSummarizerStatus, std::string> resume_idle_summarizer(DbState& db) {
  auto cleared = update_config([](AppConfig& config) {
    config.idle_summarizer_halted = false;
    config.idle_summarizer_halted_at.reset();
  });
  if (!cleared) return std::unexpected("Failed to clear halt flag: " + cleared.error());
  logger("nusk_lib::commands")->info("Idle summarizer resumed by user");
  return idle_summarizer_status(db);
}

}  // namespace nusk::digest
