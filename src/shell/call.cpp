/*
 * Gives a call its single answer: resolve, reject_json and reject all go through answer, which
 * passes the first one to the sink and drops the rest.
 */
#include "shell/call.hpp"

namespace nusk::shell {

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
}

void Responder::answer(bool ok, std::string json_text) {
  // exchange returns the old flag, so of two threads answering at once just one sees false and
  // goes on.
  if (!state_ || state_->used.exchange(true)) return;
  if (state_->sink) state_->sink(ok, std::move(json_text));
}

void Responder::resolve(std::string json_text) { answer(true, std::move(json_text)); }
void Responder::reject_json(std::string json_text) { answer(false, std::move(json_text)); }
void Responder::reject(std::string_view text) { answer(false, json_string(text)); }
bool Responder::answered() const { return state_ && state_->used.load(); }

std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace nusk::shell
