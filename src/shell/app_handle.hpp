// The application handle that commands, hooks and background threads hold: cheap to copy,
// usable from any thread. Window operations, script evaluation and event delivery are carried
// out on the main thread by the backend; callers never wait for them.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/state_registry.hpp"

struct _GtkWidget;

namespace nusk::shell {

class AppHandle;
struct Call;

enum class WindowOp {
  Unminimize,
  Show,
  SetFocus,
  RequestAttentionInformational,
  ClearAttention,
  SetAlwaysOnTop,
  ClearAlwaysOnTop,
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

// What the tray icon reports.
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

struct TrayMenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
};

struct TraySpec {
  std::string tooltip;
  std::vector<TrayMenuItem> items;  // in menu order
  bool menu_on_left_click = true;
  std::function<void(AppHandle&, std::string_view item_id)> on_menu;
  std::function<void(AppHandle&, const TrayIconEvent&)> on_icon;
};

// A window's toolkit objects (GTK widgets; declared here so this header needs no GTK).
struct NativeWindow {
  _GtkWidget* window = nullptr;
  _GtkWidget* view = nullptr;
  bool devtools = false;  // the web inspector may be opened (test mode)
};

// What a backend provides. All members may be called from any thread unless noted.
class Backend {
 public:
  virtual ~Backend() = default;
  // Runs `task` on the main thread, later; never waits.
  virtual void post(std::function<void()> task) = 0;
  // Hands an event to every webview; never waits.
  virtual void deliver_event(std::string name, std::string payload_json) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual void window_op(std::string label, WindowOp op) = 0;
  virtual void eval(std::string label, std::string script) = 0;
  // Main thread only. Builds the tray icon; an error text when it cannot be made.
  virtual std::expected<void, std::string> create_tray(TraySpec spec, AppHandle app) = 0;
  // Ends the event loop with `status`.
  virtual void exit(int status) = 0;
  // Main thread only. The toolkit's widgets of the window `label` (its top-level window and
  // its web view), for the shell's window operations; nulls where there is no such window
  // (always, for a backend without windows).
  virtual NativeWindow native_window(std::string_view label) const;
  // Shows the dialog of the admitted dialog operation `command` ("message", "open", "save")
  // over the window `label` and answers `call` once it is closed. By default there are none.
  virtual void dialog_command(std::string label, std::string command, Call call);
};

// A window of the application, by label.
class Window {
 public:
  Window(std::shared_ptr<Backend> backend, std::string label)
      : backend_(std::move(backend)), label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  void unminimize() { backend_->window_op(label_, WindowOp::Unminimize); }
  void show() { backend_->window_op(label_, WindowOp::Show); }
  void set_focus() { backend_->window_op(label_, WindowOp::SetFocus); }
  void request_user_attention(bool informational) {
    backend_->window_op(
        label_, informational ? WindowOp::RequestAttentionInformational : WindowOp::ClearAttention);
  }
  void set_always_on_top(bool on) {
    backend_->window_op(label_, on ? WindowOp::SetAlwaysOnTop : WindowOp::ClearAlwaysOnTop);
  }
  // Evaluates `script` in the window's page; the result is not reported.
  void eval(std::string script) { backend_->eval(label_, std::move(script)); }

 private:
  std::shared_ptr<Backend> backend_;
  std::string label_;
};

class AppHandle {
 public:
  AppHandle() = default;
  AppHandle(std::shared_ptr<Backend> backend, std::shared_ptr<StateRegistry> states)
      : backend_(std::move(backend)), states_(std::move(states)) {}

  StateRegistry& states() const { return *states_; }
  Backend& backend() const { return *backend_; }

  // Emits `event` with its payload (compact JSON text) to every webview. Fails, sending
  // nothing, when the name holds a character other than a letter, a digit, "-", "/", ":" or
  // "_". Never waits; safe from any thread.
  std::expected<void, std::string> emit(std::string_view event, std::string payload_json) const;

  // The window `label`, when it exists.
  std::optional<Window> get_window(std::string_view label) const;

  // Ends the event loop; the program then exits with `status`.
  void exit(int status) const { backend_->exit(status); }

 private:
  std::shared_ptr<Backend> backend_;
  std::shared_ptr<StateRegistry> states_;
};

// True when every character of `name` is a Unicode letter or digit or one of "-", "/", ":", "_".
bool is_valid_event_name(std::string_view name);

}  // namespace nusk::shell
