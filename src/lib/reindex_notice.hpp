// The start-up re-index and the window's notice of its end. The re-index runs on a thread of its
// own from before the window exists; a page that listed the vault meanwhile saw part of it, so
// the window is told "vault_reindexed" once the rebuild ends, whether it succeeded or failed.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/guarded.hpp"

namespace nusk {
class IndexDb;
}

namespace nusk::lib {

using NoticeEmitter = std::function<void(std::string_view event, std::string payload_json)>;

// Sends the one "vault_reindexed" event with {"ok":..,"skipped":..}: whether the re-index ran
// to its end, and the number of files it could not index; nothing else (no error text, which
// may name paths). It is sent by whichever comes second of the re-index's end and the window's
// emitter: a window attached after the end hears of it at once. The end also sets the window
// status (window_status.hpp: vault_reindexing cleared, the outcome set) before the event leaves.
class ReindexNotice {
 public:
  void finish(bool ok, std::size_t skipped = 0);
  void attach(NoticeEmitter emit);
  // Sends "index_notice" with the window status's index notice, when an emitter is attached.
  void tell_index_notice();
  // Sends "vault_reindexing" with {"whole":..}, the window status's vault_list_whole, when an
  // emitter is attached: a re-index began (the list fills again), or the running one's list was
  // found whole before its end.
  void tell_reindexing();

 private:
  struct Outcome {
    bool ok;
    std::size_t skipped;
  };
  struct State {
    std::optional<Outcome> outcome;
    NoticeEmitter emit;
  };
  Guarded<State> state_;
};

// Checks the index (check_index_at_start, on a thread beside the run) while it rebuilds it from
// the data folder's vault (again when the check replaced the file); after a check that found the
// file sound, that thread looks whether the index already holds what the files hold
// (index_matches_vault) and, when it does, tells the window that the list is whole while the run
// goes on (tell_reindexing). It logs the outcome ("Startup reindex: …" or, on standard error,
// "Startup reindex failed: …"), then tells `notice`. Files skipped for their rows do not fail the
// run; they are counted in the notice.
void startup_reindex(IndexDb& db, ReindexNotice& notice);

}  // namespace nusk::lib
