// The start-up sequence, in its fixed order: logger, data folders, index and its re-index
// thread, knowledge-graph path and database, token, builder and plugins, managed states, set-up
// hook, dispatcher, context (on an 8 MiB thread), build and event loop. A store that cannot be
// opened is reported on standard error and left absent; start-up goes on.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

#include "chat/overlay.hpp"
#include "common/logging.hpp"
#include "common/thread.hpp"
#include "config/data_dirs.hpp"
#include "config/paths.hpp"
#include "config/settings.hpp"
#include "context/context.hpp"
#include "db/index_db.hpp"
#include "digest/loop.hpp"
#include "drelm/log.hpp"
#include "export/auto_sync.hpp"
#include "http/endpoints.hpp"
#include "json/writer.hpp"
#include "kg/commands_graph.hpp"
#include "kg/database.hpp"
#include "kg/recovery.hpp"
#include "kg/seeded_view.hpp"
#include "kg/store.hpp"
#include "lib/commands.hpp"
#include "lib/graph_services.hpp"
#include "lib/index_repair.hpp"
#include "lib/instance.hpp"
#include "lib/reindex_notice.hpp"
#include "lib/restart.hpp"
#include "lib/setup.hpp"
#include "lib/startup.hpp"
#include "lib/tool_box.hpp"
#include "platform/opener.hpp"
#include "records/agent.hpp"
#include "records/events.hpp"
#include "records/graph.hpp"
#include "server/extension_package.hpp"
#include "server/server.hpp"
#include "shell/backends.hpp"
#include "shell/call.hpp"
#include "shell/drag.hpp"
#include "state/window_status.hpp"
#include "updater/plugin.hpp"
#include "vault/drag_out.hpp"
#include "vault/markdown_writer.hpp"
#include "vault/page_images.hpp"
#include "vault/stale_files.hpp"

namespace nusk::lib {

namespace {

constexpr std::size_t CONTEXT_STACK_SIZE = 8 * 1024 * 1024;
constexpr auto WORKERS_STOP_WAIT = std::chrono::seconds(5);
// The graph dump's text held at once before it goes to standard output.
constexpr std::size_t DUMP_BUFFER_BYTES = 1 << 20;

// A background task that can be asked to stop and waited for: the event loop's end stops the
// digest workers before the process (or a test that ran the program) tears down what they use.
// A task that starts after the stop does not run.
class StoppableWorker {
 public:
  void run(const std::function<void(std::stop_token)>& task) {
    {
      std::lock_guard lock(mutex_);
      if (stop_.stop_requested()) return;
      running_ = true;
    }
    task(stop_.get_token());
    std::lock_guard lock(mutex_);
    running_ = false;
    ended_.notify_all();
  }

  void stop_and_wait(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    stop_.request_stop();
    ended_.wait_for(lock, bound, [this] { return !running_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::stop_source stop_;
  bool running_ = false;
};

void report(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

// `serving`: whether the ingest server is started (it needs the index).
std::shared_ptr<shell::RunnableBackend> default_backend(bool automation, bool serving) {
  if (auto gtk = shell::make_gtk_backend(automation)) return gtk;
  auto headless = shell::make_headless_backend();  // SIGINT and SIGTERM handled from here on
  // One line, whatever the log filter: where the data is and where the extension connects, or
  // that nothing can connect.
  auto dir = data_dir();
  const std::string port = std::to_string(server::ingest_port());
  report(
      "Nusk: no display could be opened; running headless (no window, no tray) until "
      "SIGINT or SIGTERM; data folder " +
      (dir ? dir->string() : std::string("unknown")) +
      (serving ? "; ingest server on 127.0.0.1:" + port + " and [::1]:" + port
               : std::string("; no ingest server: the index could not be opened (see above)")));
  return headless;
}

// Takes the data folder's instance lock. A second start asks the first to show its window,
// says that it runs and ends with status 1, touching nothing else of the folder. Without a home
// folder there is nothing to lock and start-up goes on; without a data folder (and unless
// `create` asks for one) no instance can be running.
std::unique_ptr<InstanceLock> single_instance_or_exit(bool create) {
  auto dir = data_dir();
  std::error_code error;
  if (!dir || (!create && !std::filesystem::exists(*dir, error))) return nullptr;
  auto lock = acquire_instance_lock(*dir);
  if (lock) return std::move(*lock);
  request_show(*dir);
  report(already_running_text(lock.error()));
  std::_Exit(1);
}

template <typename T>
void manage_or_stop(shell::Builder& builder, std::shared_ptr<T> state) {
  if (auto managed = builder.manage(std::move(state)); !managed) fatal(managed.error());
}

// How the backend's events reach the page; a failed emit is ignored.
server::EventEmitter app_emitter(shell::AppHandle app) {
  return [app](std::string_view event, std::string payload) {
    (void)app.emit(event, std::move(payload));
  };
}

}  // namespace

int run(const RunOptions& options) {
  // 1. Logger.
  init_logging();
  // Before anything touches the data folder: one instance per folder.
  const std::unique_ptr<InstanceLock> instance = single_instance_or_exit(true);

  IndexHandle db;
  const KgHandle kg;  // the graph is reached through KgState only
  std::string token;
  // 2. Data folders.
  if (auto made = ensure_data_dirs(); !made) {
    report("Failed to initialize Nusk directories: " + made.error());
  }
  // Temporary files of writes that a crash cut short; no other instance writes here. Swept off
  // the window's path: only those older than this start, so this process's writes are spared.
  if (auto vault = vault_dir(); instance && vault) {
    const auto started = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    (void)spawn_detached([root = *vault, started] { remove_stale_temporary_files(root, started); });
  }
  // A broken config.toml is otherwise silent until some feature reads it.
  if (auto config = load_config(); !config) logger("nusk_lib::config")->error("{}", config.error());
  // Each conversation file written into the vault schedules the automatic Obsidian export.
  set_vault_write_hook(schedule_obsidian_auto_sync);
  // 3. Index, and the detached thread that re-indexes the vault into it; the window hears of
  // its end (reindexed), so that a page that listed the vault meanwhile lists it again.
  // A file damaged past opening is moved aside and made anew (the re-index fills it), and damage
  // met later is repaired in the background (index_repair.hpp): capture never waits for the user
  // to delete the file.
  auto reindexed = std::make_shared<ReindexNotice>();
  auto index_path = data_dir();
  auto opened = index_path
                    ? open_or_replace_index_db(*index_path / "index.db")
                    : std::expected<OpenedIndex, std::string>(std::unexpected(index_path.error()));
  if (opened) {
    db = opened->db;
    if (opened->notice) {
      report(*opened->notice + "; a new index is being filled from the vault");
      begin_index_notice(*opened->notice + "; a new index is being filled from the vault",
                         *opened->notice + "; a new index was filled from the vault");
    }
    watch_index_damage(opened->db, reindexed);
    set_vault_reindexing(true);
    // A run killed during its refill leaves an index that holds only some of the vault's files:
    // until the start-up re-index has claimed every file, a capture looks in the vault for its
    // conversation's earlier file.
    opened->db->set_vault_known(false);
    if (!spawn_detached([db = opened->db, reindexed] { startup_reindex(*db, *reindexed); })) {
      fatal("failed to spawn thread");
    }
  } else {
    report("Failed to initialize database: " + opened.error());
    // Only a data folder where no index can be made leaves capture off: the Vault page says why.
    set_index_notice("No index could be opened or made in the data folder (" + opened.error() +
                     "), so capture and search do not run until the data folder can be written "
                     "and Nusk is started again");
  }
  // 4. Knowledge-graph path.
  std::filesystem::path kg_path = ".nusk/kg.db";
  if (auto dir = data_dir(); dir) {
    kg_path = *dir / "kg.db";
  } else {
    report("Failed to determine KG database path: " + dir.error());
  }
  // 5. Knowledge graph, opened on a thread of its own once the event loop runs, after the
  // window has begun loading its page (below): the window does not wait for it, nor share the
  // machine with it while it is made. Whatever needs the graph meanwhile waits on KgState's
  // mutex, which the opening holds, or opens it itself when it comes first. A folder that
  // cannot be opened goes through recovery (kg_open), except one held elsewhere or on a full
  // disk, which is left as it is, KgState staying empty until the graph is next needed.
  auto kg_state = std::make_shared<KgState>();
  // A recovered graph: the window is told what was done, and entities and mentions come back
  // from the vault on a thread of their own, once the graph is in the state (they wait on its
  // mutex, which the opening holds, or for the repair's end).
  const std::weak_ptr<KgState> weak_state = kg_state;
  auto after_recovery = [weak_state](const KgRecovery& recovery) {
    set_graph_notice(kg_recovery_notice(recovery));
    (void)spawn_detached([weak_state] {
      auto state = weak_state.lock();
      if (!state) return;
      state->repairing.wait(true);
      if (auto rebuilt = kg_rebuild_keywords(*state); !rebuilt) {
        report("Rebuilding the recovered graph from the vault failed: " + rebuilt.error());
      }
    });
  };
  auto open_graph = [kg_path,
                     after_recovery]() -> std::expected<std::shared_ptr<KgDatabase>, std::string> {
    std::optional<KgRecovery> recovered;
    auto opened = kg_open(kg_path.string(), &recovered);
    if (!opened) return std::unexpected(opened.error());
    if (recovered) after_recovery(*recovered);
    return std::make_shared<KgDatabase>(std::move(*opened));
  };
  // A graph that could not be opened (a full disk) is opened when next needed.
  kg_state->reopen = [kg_path, open_graph] {
    auto opened = open_graph();
    if (opened) logger("nusk_lib")->info("KG database opened at {}", kg_path.string());
    return opened;
  };
  // Damage found while the graph is in use: the same recovery, on its own thread.
  kg_state->repair =
      [kg_path, after_recovery](
          const std::string& cause) -> std::expected<std::shared_ptr<KgDatabase>, std::string> {
    auto recovered = kg_recover(kg_path.string(), cause);
    if (!recovered) return std::unexpected(recovered.error());
    report("KG database damaged while in use, recovered: " + kg_recovery_notice(recovered->second));
    after_recovery(recovered->second);
    return std::make_shared<KgDatabase>(std::move(recovered->first));
  };
  // The digest workers start only once the graph opened (they wait for this answer).
  auto kg_opened = std::make_shared<std::promise<bool>>();
  const std::shared_future<bool> kg_opened_answer = kg_opened->get_future().share();
  auto open_graph_later = [kg_state, open_graph, kg_opened] {
    (void)open_graph_off_path(
        kg_state, open_graph,
        [](const std::string& error) { report("Failed to initialize KG database: " + error); },
        [kg_opened](bool opened) { kg_opened->set_value(opened); });
  };
  // 6. Token; an unreadable one is the empty text.
  token = read_token().value_or("");

  // 7. The updater's copy of the token, then the token state.
  const std::string updater_token = token;
  auto token_state = std::make_shared<TokenState>();
  token_state->token = std::make_shared<Guarded<std::string>>(std::move(token));

  // The agent's tools for every chat run.
  chat::set_tool_box_factory(registry_tool_box);

  // 8. Builder and plugins.
  auto updater = updater::program_updater(updater_token, options.automation);
  if (!updater) fatal(updater.error());
  shell::Builder builder;
  builder.plugin({"dialog"})
      .plugin({"drag", {}, shell::drag_plugin(vault_drag_policy())})
      .plugin({"opener", {}, platform::opener_plugin})
      .plugin(std::move(*updater))
      .plugin({"process", {}, process_plugin})
      .image_files(page_image_reader());

  // 9. Managed states, in their order.
  auto db_state = std::make_shared<DbState>();
  if (db) **db_state->db.lock() = db;
  manage_or_stop(builder, db_state);
  manage_or_stop(builder, kg_state);
  manage_or_stop(builder, std::make_shared<GraphCacheState>());
  manage_or_stop(builder, token_state);
  manage_or_stop(builder, std::make_shared<CodeConsentState>());
  manage_or_stop(builder, std::make_shared<AgentCancelState>());

  // 10. Set-up hook, then the dispatcher.
  // The digest workers start once the graph opened at start-up, and then take it from KgState
  // at each use, opening it again when it went away.
  SetupClosure closure{token_state->token, db, kg, db, kg_opened_answer};
  Services services;
  // The digest workers take the graph from KgState for each graph call, never across a model
  // request, so after a graph reset their summaries go into the new graph. They are stopped
  // when the event loop ends (below).
  auto digest_workers = std::make_shared<StoppableWorker>();
  services.digest_loop = [digest_workers, kg_state](shell::AppHandle app,
                                                    std::shared_ptr<IndexDb> index) {
    // The digest page lists the cards again when the summarizer wrote some.
    auto changed = [emit = app_emitter(app)] { emit(digest::EVENT_DIGEST_UPDATED, "null"); };
    digest_workers->run([&](std::stop_token stop) {
      digest::run_digest_workers(std::move(index), kg_state, changed, stop);
    });
  };
  // The project routes take the graph from KgState per request, so a graph reset is never
  // held up by a copy of the handle. When serving fails, the window is told why capture stopped
  // (the server's one line on standard error).
  services.http_server = [kg_state](shell::AppHandle app,
                                    std::shared_ptr<Guarded<std::string>> token, IndexHandle index,
                                    KgHandle) {
    auto failed = server::http_server_thread(
        app_emitter(app), std::move(token), std::move(index), kg_project_graph(kg_state),
        [](const server::OverlayChatRequest& request, const std::shared_ptr<IndexDb>& db) {
          return chat::overlay_agent_chat(chat::default_chat_env(),
                                          {request.prompt, request.url, request.page_title,
                                           request.page_content, request.has_selection},
                                          db);
        });
    if (failed) {
      set_capture_error(*failed);
      app_emitter(app)(EVENT_INGEST_SERVER_FAILED, "{\"error\":" + json::quote(*failed) + "}");
    }
  };
  builder.setup(
      [closure, services](shell::AppHandle& app) { return setup_hook(app, closure, services); });
  // Every command the front end calls has exactly one row among the areas' tables.
  if (auto checked = check_command_table(command_table()); !checked) {
    fatal("The command table is wrong:\n" + checked.error());
  }
  builder.invoke_handler([extra = options.extra_commands](shell::Call& call) {
    if (extra && extra(call)) return true;
    return invoke_handler(call);
  });
  if (options.on_page_load) builder.on_page_load(options.on_page_load);

  // 11. The application context, built on its own thread with an 8 MiB stack.
  std::expected<shell::Context, std::string> context = std::unexpected("not built");
  auto context_thread = Thread::start(
      [&context] {
        try {
          context = context::generated_context();
        } catch (const std::exception& error) {
          context = std::unexpected(std::string(error.what()));
        }
      },
      CONTEXT_STACK_SIZE, "gen-context");
  if (!context_thread) fatal("unable to create thread with 8MiB stack");
  context_thread->join();
  if (!context) fatal("the generated context failed during creation: " + context.error());
  context::use_ingest_port(*context, server::ingest_port());

  // 12. Build the application and run its event loop.
  auto backend = options.make_backend ? options.make_backend()
                                      : default_backend(options.automation, db && *db);
  auto app = builder.build(std::move(*context), std::move(backend));
  app->handle().backend().post(open_graph_later);
  reindexed->attach(app_emitter(app->handle()));
  if (instance) {
    // A later start's "show" request: the tray's "Show Nusk".
    instance->listen_for_show(
        [handle = app->handle()]() mutable { tray_menu_event_handler(handle, "show"); });
  }
  auto status = app->run();
  // The workers stop before whatever they use is torn down; one caught in a model request is
  // not waited for past the bound.
  digest_workers->stop_and_wait(WORKERS_STOP_WAIT);
  // The program ends without closing the index (its threads are not joined): the search table's
  // fingerprint, as the index's writes carried it, is kept here, so the next start need not
  // check the table whole.
  if (db && *db) (*db)->keep_search_print();
  if (!status) {
    const bool in_setup = status.error().starts_with("Failed to setup app: ");
    fatal(in_setup ? status.error() : "error while running the application: " + status.error());
  }
  return *status;
}

bool wants_graph_dump(const std::vector<std::string>& arguments) {
  return std::ranges::find(arguments, "--dump-kg") != arguments.end();
}

void dump_kg() {
  auto dir = data_dir();
  if (!dir) fatal("Could not determine KG database path: " + dir.error());
  // The dump opens the graph's database, which a running instance holds; it creates no folder
  // beside the graph's own.
  const std::unique_ptr<InstanceLock> instance = single_instance_or_exit(false);
  auto db = kg_open((*dir / "kg.db").string());
  if (!db) fatal("Failed to open KG database: " + db.error());
  auto view = kg_top_seeded_view(*db, 300);
  if (!view) fatal("Failed to get graph: " + view.error());
  auto stats = kg_stats(*db);
  if (!stats) fatal("Failed to get stats: " + stats.error());
  std::fprintf(stderr, "Stats: entities=%lld, conversations=%lld, projects=%lld, triples=%lld\n",
               static_cast<long long>(stats->entity_count),
               static_cast<long long>(stats->conversation_count),
               static_cast<long long>(stats->project_count),
               static_cast<long long>(stats->triple_count));
  std::fprintf(stderr, "Graph: %zu nodes, %zu edges\n", view->nodes.size(),
               whole_view_edge_count(*view));
  std::fflush(stderr);
  // The text goes out as it is made, a buffer at a time: a large graph's view writes far more
  // than is worth holding.
  const auto put = [](std::string_view piece) {
    if (std::fwrite(piece.data(), 1, piece.size(), stdout) != piece.size()) {
      fatal("Failed to write graph: " + std::string(std::strerror(errno)));
    }
  };
  json::JsonWriter writer(json::Style::indented, put, DUMP_BUFFER_BYTES);
  write_whole_view(*view, writer);
  writer.flush();
  put("\n");
  if (std::fflush(stdout) != 0)
    fatal("Failed to write graph: " + std::string(std::strerror(errno)));
}

namespace {

// "http://127.0.0.1:" and a port number, nothing else.
bool is_loopback_base(std::string_view base) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!base.starts_with(prefix)) return false;
  const auto port = base.substr(prefix.size());
  return !port.empty() && port.size() <= 5 &&
         std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool wants_test_mode(const std::vector<std::string>& arguments) {
  return std::ranges::find(arguments, "--test-mode") != arguments.end();
}

int main_entry(const std::vector<std::string>& arguments) {
  // The engine writes through the program's loggers, so NUSK_LOG reaches its targets too.
  init_logging();
  drelm::set_log_source([](std::string_view target) { return logger(target); });
  if (wants_graph_dump(arguments)) {
    dump_kg();
    return 0;
  }
  RunOptions options;
  options.automation = wants_test_mode(arguments);
  if (options.automation) {
    // Tests must not start a browser: addresses to open are written down instead, one a line.
    platform::set_url_opener([](const std::string& url) -> std::expected<void, std::string> {
      auto dir = data_dir();
      if (!dir) return std::unexpected(dir.error());
      std::FILE* file = std::fopen((*dir / "test-opened-urls.txt").c_str(), "a");
      if (!file) return std::unexpected(std::string("cannot record the address"));
      std::fprintf(file, "%s\n", url.c_str());
      std::fclose(file);
      return {};
    });
    // Tests pack an extension folder of their own (this build ships none).
    if (const char* extension = std::getenv("NUSK_TEST_EXTENSION_DIR"); extension && *extension)
      server::set_extension_folder(std::filesystem::path(extension));
    // Tests chat with a fake provider of their own, on loopback only.
    if (const char* base = std::getenv("NUSK_TEST_PROVIDER_URL"); base && is_loopback_base(base))
      http::set_default_endpoints(http::Endpoints::all_at(base));
    // Tests update from an HTTPS server of their own, on loopback only.
    if (const char* url = std::getenv("NUSK_TEST_UPDATE_URL");
        url && std::string_view(url).starts_with("https://127.0.0.1:")) {
      auto endpoints = http::default_endpoints();
      endpoints.update = url;
      http::set_default_endpoints(std::move(endpoints));
    }
  }
  const int status = run(options);
  if (restart_requested()) report(restart_program(arguments));
  return status;
}

}  // namespace nusk::lib
