// The start-up re-index and the window's notice of its end. The re-index runs on a thread of its
// own from before the window exists; a page that listed the vault meanwhile saw part of it, so
// the window is told "vault_reindexed" once the rebuild ends, whether it succeeded or failed.
#pragma once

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

// Sends the one "vault_reindexed" event with {"ok":true} or {"ok":false}, and nothing else (no
// error text, which may name paths). It is sent by whichever comes second of the re-index's end
// and the window's emitter: a window attached after the end hears of it at once. The end also
// clears the window status's vault_reindexing (window_status.hpp) before the event leaves.
class ReindexNotice {
 public:
  void finish(bool ok);
  void attach(NoticeEmitter emit);

 private:
  struct State {
    std::optional<bool> ok;
    NoticeEmitter emit;
  };
  Guarded<State> state_;
};

// Rebuilds the index from the data folder's vault, logs the outcome ("Startup reindex: …" or, on
// standard error, "Startup reindex failed: …"), then tells `notice`.
void startup_reindex(IndexDb& db, ReindexNotice& notice);

}  // namespace nusk::lib
