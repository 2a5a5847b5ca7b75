// The set-up hook: starts the ingest-server and digest-workers threads, gives the main window's
// page the drag guard, brings the window to the front and builds the tray. Runs once, on the
// main thread, after the window "main" exists.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app_handle.hpp"
#include "state/states.hpp"

namespace nusk::lib {

using IndexHandle = std::optional<std::shared_ptr<IndexDb>>;
using KgHandle = std::optional<std::shared_ptr<KgDatabase>>;

// What `run` gives the hook: the first three go to the ingest server, the last two to the
// digest workers, which take the graph itself from KgState at each use.
struct SetupClosure {
  std::shared_ptr<Guarded<std::string>> token;
  IndexHandle db;
  KgHandle kg;
  IndexHandle digest_db;
  // Ready once the start-up's opening of the graph has ended: whether it opened. The workers
  // wait for it and do not run without a graph.
  std::shared_future<bool> digest_kg_opened;
};

// The long-running services the threads run; empty while their areas are not built, and the
// thread then ends at once.
struct Services {
  std::function<void(shell::AppHandle, std::shared_ptr<Guarded<std::string>>, IndexHandle,
                     KgHandle)>
      http_server;
  std::function<void(shell::AppHandle, std::shared_ptr<IndexDb>)> digest_loop;
};

// Cancels drag gestures that start outside an element marked data-drag-handle.
extern const char* const DRAG_GUARD_SCRIPT;

std::expected<void, std::string> setup_hook(shell::AppHandle& app, SetupClosure closure,
                                            const Services& services);

// The digest-workers thread's body: after `delay` (10 seconds in the hook), runs `loop` with the
// index when there is one, the loop is set and the start-up's opening of the graph ended with a
// graph (it waits for that answer); otherwise it ends without asking anything.
void digest_workers_thread(
    shell::AppHandle app, const IndexHandle& db, const std::shared_future<bool>& kg_opened,
    const std::function<void(shell::AppHandle, std::shared_ptr<IndexDb>)>& loop,
    std::chrono::milliseconds delay);

// The tray: "show" ("Show Nusk"), "quit" ("Quit"), tooltip "Nusk", no menu on a left click.
shell::TraySpec tray_spec();

// "show" shows and focuses "main"; "quit" exits with status 0; other ids do nothing.
void tray_menu_event_handler(shell::AppHandle& app, std::string_view item_id);

// A left click, on release, shows and focuses "main"; every other event does nothing.
void tray_icon_event_handler(shell::AppHandle& app, const shell::TrayIconEvent& event);

// Writes `message` to standard error and stops the program (status 101).
[[noreturn]] void fatal(std::string_view message);

}  // namespace nusk::lib
