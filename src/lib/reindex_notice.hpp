// The start-up re-index and the window's notices of it. The re-index runs on a thread of its
// own from before the window exists; until it ends the index holds only part of the vault, so
// every page that loads meanwhile is told "vault_reindexing", and once the rebuild ends, whether
// it succeeded or failed, the window is told "vault_reindexed" so that a page that listed the
// vault meanwhile lists it again.
#pragma once

#include <string>
#include <string_view>

#include "lib/standing_notice.hpp"
#include "records/events.hpp"

namespace nusk {
class IndexDb;
}

namespace nusk::lib {

// "vault_reindexing" ({}) while the re-index runs, then the one "vault_reindexed" with
// {"ok":true} or {"ok":false} and nothing else (no error text, which may name paths). A window
// attached after the end hears of it at once.
class ReindexNotice {
 public:
  void begin();  // before the re-index thread starts
  void finish(bool ok);
  void attach(NoticeEmitter emit) { notice_.attach(std::move(emit)); }
  void page_loaded() { notice_.page_loaded(); }

 private:
  StandingNotice notice_{EVENT_VAULT_REINDEXING};
};

// Rebuilds the index from the data folder's vault, logs the outcome ("Startup reindex: …" or, on
// standard error, "Startup reindex failed: …"), then tells `notice`.
void startup_reindex(IndexDb& db, ReindexNotice& notice);

}  // namespace nusk::lib
