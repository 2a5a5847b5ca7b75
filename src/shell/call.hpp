// One IPC call from a page: the command name, its arguments, the one-shot answer channel and the
// application of the calling window. The answer channel accepts exactly one answer; later
// answers are dropped, so "every call ends in exactly one answer" holds even if a caller slips.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/app_handle.hpp"

namespace nusk::shell {

// Arguments that arrived as a raw byte body instead of a JSON value.
struct RawBytes {
  std::vector<std::uint8_t> data;
};

using InvokeArgs = std::variant<nlohmann::json, RawBytes>;

// The one-shot answer channel. Copies share one channel; safe to use from any thread.
class Responder {
 public:
  // `sink(ok, json_text)` receives the single answer: ok with the JSON text of the value, or
  // not ok with the JSON text of the error value.
  using Sink = std::function<void(bool ok, std::string json_text)>;

  Responder() = default;
  explicit Responder(Sink sink);

  // Success with `json_text`, already written as JSON.
  void resolve(std::string json_text);
  // Failure with `json_text`, an error value already written as JSON.
  void reject_json(std::string json_text);
  // Failure with `text` as a JSON string.
  void reject(std::string_view text);
  // True once an answer was given.
  bool answered() const;

 private:
  void answer(bool ok, std::string json_text);
  struct State {
    std::atomic<bool> used{false};
    Sink sink;
  };
  std::shared_ptr<State> state_;
};

struct Call {
  std::string command;
  InvokeArgs args;
  Responder responder;
  AppHandle app;  // the calling window's application
  std::string window_label;
  bool local_origin = true;  // the page is one of the program's own (nusk:)
  std::string page_url;      // the calling page's address
};

// `text` as a JSON string (standard escapes; invalid UTF-8 replaced by U+FFFD).
std::string json_string(std::string_view text);

}  // namespace nusk::shell
