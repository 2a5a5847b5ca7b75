/*
 * Holds one process-wide record behind a mutex that each function takes for its whole body.
 * Readers get a copy, so the three error fields of one failure are seen together. The pause is set
 * separately from failure and success, so a success leaves a running pause in place.
 */
#include "digest/activity.hpp"

#include <mutex>
#include <utility>

namespace nusk::digest {
namespace {

std::mutex activity_mutex;
SummarizerActivity activity;  // guarded by activity_mutex

}  // namespace

SummarizerActivity summarizer_activity() {
  std::lock_guard lock(activity_mutex);
  return activity;
}

void note_summary_failure(std::string text, std::string kind, std::string at) {
  std::lock_guard lock(activity_mutex);
  activity.last_error = std::move(text);
  activity.last_error_kind = std::move(kind);
  activity.last_error_at = std::move(at);
}

void note_summary_success() {
  std::lock_guard lock(activity_mutex);
  activity.last_error.reset();
  activity.last_error_kind.reset();
  activity.last_error_at.reset();
}

void note_summary_pause(std::optional<std::string> until) {
  std::lock_guard lock(activity_mutex);
  activity.paused_until = std::move(until);
}

void reset_summarizer_activity() {
  std::lock_guard lock(activity_mutex);
  activity = {};
}

}  // namespace nusk::digest
