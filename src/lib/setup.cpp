/*
 * Starts the long-running work and turns tray events into window calls. setup_hook returns while
 * its threads run, so each closure holds its own copies of the app handle and of whatever else it
 * uses. A thread that cannot start ends the process through fatal, while a tray that cannot be
 * built comes back as the hook's error.
 */
#include "lib/setup.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/thread.hpp"

namespace nusk::lib {

// The listeners run in the capture phase, ahead of handlers on the elements themselves. A text
// node has no closest(), so its parent element is asked instead.
const char* const DRAG_GUARD_SCRIPT =
    "(function(){function gd(e){var t=e.target;if(t&&t.nodeType!==1)t=t.parentElement;"
    "if(!(t&&t.closest&&t.closest('[data-drag-handle]')))e.preventDefault();}"
    "document.addEventListener('dragstart',gd,true);document.addEventListener('drag',gd,true);})()"
    ";";

namespace {

using namespace std::chrono_literals;

void spawn_or_stop(std::function<void()> body) {
  if (!spawn_detached(std::move(body))) fatal("failed to spawn thread");
}

void show_main(shell::AppHandle& app) {
  if (auto window = app.get_window("main")) {
    window->unminimize();
    window->show();
    window->set_focus();
  }
}

// Runs on a thread of its own, so its sleeps do not hold up set-up. Always-on-top lasts about 420
// ms and is then taken back, or the window would stay above other programs.
void bring_main_window_to_front(shell::AppHandle app) {
  std::this_thread::sleep_for(60ms);
  auto window = app.get_window("main");
  if (!window) return;
  window->unminimize();
  window->show();
  window->set_focus();
  window->request_user_attention(true);
  window->set_always_on_top(true);
  std::this_thread::sleep_for(420ms);
  window->set_always_on_top(false);
  window->request_user_attention(false);
  window->set_focus();
}

}  // namespace

void fatal(std::string_view message) {
  // The precision bounds the read, since a string_view need not end in a null character.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  // Skips static destructors and exit handlers, which other threads could still be relying on;
  // hence the explicit flush above.
  std::_Exit(101);
}

shell::TraySpec tray_spec() {
  shell::TraySpec spec;
  spec.tooltip = "Nusk";
  spec.items = {{"show", "Show Nusk", true}, {"quit", "Quit", true}};
  spec.menu_on_left_click = false;
  spec.on_menu = tray_menu_event_handler;
  spec.on_icon = tray_icon_event_handler;
  return spec;
}

void tray_menu_event_handler(shell::AppHandle& app, std::string_view item_id) {
  if (item_id == "show") {
    show_main(app);
  } else if (item_id == "quit") {
    app.exit(0);
  }
}

void tray_icon_event_handler(shell::AppHandle& app, const shell::TrayIconEvent& event) {
  if (event.kind == shell::TrayIconEvent::Kind::Click && event.button == shell::MouseButton::Left &&
      event.state == shell::ButtonState::Up) {
    show_main(app);
  }
}

void digest_workers_thread(
    shell::AppHandle app, const IndexHandle& db, const std::shared_future<bool>& kg_opened,
    const std::function<void(shell::AppHandle, std::shared_ptr<IndexDb>)>& loop,
    std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
  // valid() comes before get(), which is undefined on a future without a state. get() comes last
  // because it may block until the graph's opening has ended.
  if (!db || !loop || !kg_opened.valid() || !kg_opened.get()) return;
  loop(app, *db);
}

std::expected<void, std::string> setup_hook(shell::AppHandle& app, SetupClosure closure,
                                            const Services& services) {
  spawn_or_stop(
      [app, token = closure.token, db = closure.db, kg = closure.kg, serve = services.http_server] {
        if (serve) serve(app, token, db, kg);
      });
  spawn_or_stop(
      [app, db = closure.digest_db, opened = closure.digest_kg_opened,
       loop = services.digest_loop] { digest_workers_thread(app, db, opened, loop, 10s); });
  if (auto window = app.get_window("main")) window->eval(DRAG_GUARD_SCRIPT);
  spawn_or_stop([app] { bring_main_window_to_front(app); });
  return app.backend().create_tray(tray_spec(), app);
}

}  // namespace nusk::lib
