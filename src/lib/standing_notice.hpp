// A state of the backend that the window must know of however late its page loads (the start-up
// re-index running, capture stopped): sent when it begins and again at every page load while it
// lasts, so a page loaded or reloaded meanwhile still learns of it. Its end may be told by an
// event of its own, sent once (at once, or to the window attached later).
//
// Every event leaves under the notice's lock, so a page never hears the end before the state:
// the emitter must only hand the event on (the window shell posts it), never call back here.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/guarded.hpp"

namespace nusk::lib {

using NoticeEmitter = std::function<void(std::string_view event, std::string payload_json)>;

class StandingNotice {
 public:
  explicit StandingNotice(std::string event) : event_(std::move(event)) {}

  // The state begins (or changes) with `payload_json`: sent now when a window is attached.
  void raise(std::string payload_json);
  // The state ends; `closing` (event, payload), when given, is sent once.
  void lower(std::optional<std::pair<std::string, std::string>> closing = std::nullopt);
  // The window's emitter: the standing state, or a closing event that found no window, is sent
  // to it at once.
  void attach(NoticeEmitter emit);
  // A page finished loading: it hears the standing state again.
  void page_loaded();

 private:
  struct State {
    std::optional<std::string> payload;  // while the state stands
    std::optional<std::pair<std::string, std::string>> unsent_closing;
    NoticeEmitter emit;
  };
  const std::string event_;
  Guarded<State> state_;
};

}  // namespace nusk::lib
