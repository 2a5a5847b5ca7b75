// What the idle summarizer did last, for the settings and digest pages: the text and kind of
// its last failure, and the end of a rate-limit pause while one holds. One record for the whole
// process, written by the digest workers' loop and read by the status command; nothing of it
// is stored (after a restart it fills again with the next pass). Thread-safe.
#pragma once

#include <optional>
#include <string>

namespace nusk::digest {

struct SummarizerActivity {
  std::optional<std::string> last_error;       // the whole text, fallbacks' failures included
  std::optional<std::string> last_error_kind;  // the kind its retry delay was chosen by
  std::optional<std::string> last_error_at;    // RFC 3339, UTC
  std::optional<std::string> paused_until;     // RFC 3339, UTC; set only during a pause
};

SummarizerActivity summarizer_activity();

// A failed judgment (its text and kind, at `at`); a success clears the failure.
void note_summary_failure(std::string text, std::string kind, std::string at);
void note_summary_success();
// The rate-limit pause began and lasts until `until`, or (nullopt) is over.
void note_summary_pause(std::optional<std::string> until);

// Forgets everything (tests).
void reset_summarizer_activity();

}  // namespace nusk::digest
