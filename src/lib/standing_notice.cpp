/*
 * Each method works on the payload, the unsent closing event and the emitter under one lock. The
 * payload is kept after it is sent, so attach and page_loaded can send it again until lower clears
 * it.
 */
#include "lib/standing_notice.hpp"

namespace nusk::lib {

void StandingNotice::raise(std::string payload_json) {
  (void)state_.with([&](State& state) {
    state.payload = std::move(payload_json);
    if (state.emit) state.emit(event_, *state.payload);
  });
}

void StandingNotice::lower(std::optional<std::pair<std::string, std::string>> closing) {
  (void)state_.with([&](State& state) {
    state.payload.reset();
    if (!closing) return;
    if (state.emit) {
      state.emit(closing->first, closing->second);
    } else {
      // With no window yet, the closing event waits for attach; a later one replaces it.
      state.unsent_closing = std::move(closing);
    }
  });
}

void StandingNotice::attach(NoticeEmitter emit) {
  (void)state_.with([&](State& state) {
    state.emit = std::move(emit);
    if (state.payload) state.emit(event_, *state.payload);
    if (state.unsent_closing) {
      state.emit(state.unsent_closing->first, state.unsent_closing->second);
      state.unsent_closing.reset();
    }
  });
}

void StandingNotice::page_loaded() {
  (void)state_.with([&](State& state) {
    if (state.payload && state.emit) state.emit(event_, *state.payload);
  });
}

}  // namespace nusk::lib
