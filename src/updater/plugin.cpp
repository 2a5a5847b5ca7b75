/*
 * Turns the page's commands into calls on an Updater, each operation on a thread of its own. The
 * handler admits a command and marks the shared state busy; on the worker, run does the work and
 * its answer goes back through the responder. The operations hand over through that state: a check
 * leaves the update it found, a download reads it and leaves a staged file, and an install takes
 * that file out. A page must therefore check, then download, then install. The function at the end
 * fills the settings, tests the authorization header and wraps the handler as a plugin.
 */
#include "updater/plugin.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "common/file_io.hpp"
#include "common/thread.hpp"
#include "context/context.hpp"
#include "http/endpoints.hpp"
#include "shell/acl.hpp"
#include "shell/call.hpp"
#include "updater/install.hpp"
#include "updater/updater.hpp"

namespace nusk::updater {

namespace {

// Progress goes to the page every 1/100 of the artefact, or every 256 KiB without a size.
constexpr std::uint64_t PROGRESS_STEP_UNSIZED = 256 * 1024;

// Owned jointly by the handler and the running worker, so it outlives whichever ends first. The
// mutex is not held across a check, download, stage or install call, which lets a cancel get in
// while one runs.
struct PluginState {
  std::shared_ptr<const Updater> updater;
  std::mutex mutex;
  bool busy = false;                  // guarded by mutex
  std::stop_source stop;              // guarded by mutex: the running operation's
  std::optional<Update> found;        // guarded by mutex: the last check's answer
  std::shared_ptr<StagedFile> ready;  // guarded by mutex: the last verified download, staged
};

std::string update_json(const Update& update, const std::string& current) {
  nlohmann::json out = {{"version", update.version},
                        {"current_version", current},
                        {"date", update.date},
                        {"notes", update.notes},
                        {"url", update.url}};
  // With the replace handler, invalid UTF-8 in the notes becomes U+FFFD; the default handler would
  // throw here.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<std::string, std::string> download_found(PluginState& state,
                                                       const shell::AppHandle& app,
                                                       std::stop_token stop) {
  std::optional<Update> found;
  {
    // Copies the update so that the lock is free during the long download.
    std::lock_guard lock(state.mutex);
    found = state.found;
  }
  if (!found) return std::unexpected(std::string("No update was found: check for updates first"));
  std::uint64_t reported = 0;
  auto progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
    // With a total of 1000 bytes the step is 10; below 100 bytes the division gives 0, so it is
    // raised to 1.
    const std::uint64_t step =
        total ? std::max<std::uint64_t>(*total / 100, 1) : PROGRESS_STEP_UNSIZED;
    // The opening call with 0 bytes and the one that reaches the total pass whatever the step, so
    // the page sees both ends.
    if (received != 0 && received - reported < step && (!total || received != *total)) return;
    reported = received;
    nlohmann::json payload = {{"received", received}, {"total", nullptr}};
    if (total) payload["total"] = *total;
    (void)app.emit(PROGRESS_EVENT, payload.dump());
  };
  auto bytes = state.updater->download(*found, progress, stop);
  if (!bytes) return std::unexpected(bytes.error());
  // Read before the buffer is emptied below, since the answer still needs it.
  const auto size = bytes->size();
  // Written beside the program and out of memory at once.
  auto staged = state.updater->stage(*bytes);
  // Swapping with an empty string releases the memory; clear() could keep the capacity.
  std::string().swap(*bytes);
  if (!staged) return std::unexpected(staged.error());
  std::lock_guard lock(state.mutex);
  // Replaces a file staged earlier. The found update stays, so the same one can be downloaded
  // again.
  state.ready = std::make_shared<StagedFile>(std::move(*staged));
  return nlohmann::json({{"version", found->version}, {"size", size}}).dump();
}

std::expected<std::string, std::string> install_ready(PluginState& state) {
  std::shared_ptr<StagedFile> ready;
  {
    std::lock_guard lock(state.mutex);
    ready = std::exchange(state.ready, nullptr);  // a staged file is installed once
  }
  if (!ready) {
    return std::unexpected(std::string("No verified update has been downloaded"));
  }
  if (auto installed = state.updater->install(*ready); !installed) {
    std::lock_guard lock(state.mutex);
    // Put back only into an empty slot, so a newer staged file would not be overwritten by the one
    // that failed.
    if (!state.ready) state.ready = std::move(ready);  // kept for another try
    return std::unexpected(installed.error());
  }
  return std::string("null");
}

// Runs on the worker. The handler has already refused unknown commands, so whatever passes the
// three tests here is download_and_install.
std::expected<std::string, std::string> run(PluginState& state, const std::string& command,
                                            const shell::AppHandle& app, std::stop_token stop) {
  if (command == "check") {
    auto update = state.updater->check(stop);
    if (!update) return std::unexpected(update.error());
    std::lock_guard lock(state.mutex);
    // Stored even when there is no update, so a later download is refused instead of using an
    // older answer. A failed check returns earlier and keeps that answer.
    state.found = *update;
    if (!*update) return std::string("null");
    return update_json(**update, state.updater->settings().current_version);
  }
  if (command == "download") return download_found(state, app, stop);
  if (command == "install") return install_ready(state);
  auto downloaded = download_found(state, app, stop);
  if (!downloaded) return downloaded;
  return install_ready(state);
}

}  // namespace

shell::PluginHandler updater_plugin(std::shared_ptr<const Updater> updater) {
  auto state = std::make_shared<PluginState>();
  state->updater = std::move(updater);
  return [state](shell::Call& call, const shell::Admitted& admitted) {
    const std::string command = admitted.command;
    if (command != "check" && command != "download" && command != "install" &&
        command != "download_and_install" && command != "cancel") {
      return call.responder.reject(shell::not_available_text(call.command));
    }
    std::stop_token stop;
    {
      std::lock_guard lock(state->mutex);
      // Handled before the busy test, because it must get through while an operation runs. With
      // nothing running it changes nothing and still answers null.
      if (command == "cancel") {
        // The running check or download ends with CANCELLED; an install, once begun, finishes.
        if (state->busy) state->stop.request_stop();
        return call.responder.resolve("null");
      }
      if (state->busy) {
        return call.responder.reject("An update is already being checked, downloaded or installed");
      }
      state->busy = true;
      // A stop source stays stopped once requested, so each operation needs a new one, or one
      // cancel would end all later operations too.
      state->stop = std::stop_source();
      stop = state->stop.get_token();
    }
    // The worker can run on after this call has returned, so it holds its own copies and not the
    // reference.
    auto responder = call.responder;
    auto app = call.app;
    auto work = [state, command, responder, app, stop]() mutable {
      auto answer = run(*state, command, app, stop);
      {
        std::lock_guard lock(state->mutex);
        // Cleared before the answer goes out: a page that sends its next command on receiving the
        // answer must not find the updater still busy.
        state->busy = false;
      }
      if (answer) {
        responder.resolve(std::move(*answer));
      } else {
        responder.reject(answer.error());
      }
    };
    if (auto started = spawn_detached(work, DEFAULT_STACK_SIZE, "updater"); !started) {
      std::lock_guard lock(state->mutex);
      // No worker exists to clear the flag, so it is cleared here; otherwise every later operation
      // would be refused.
      state->busy = false;
      call.responder.reject("Could not start the updater: " + started.error());
    }
  };
}

}  // namespace nusk::updater

namespace nusk::updater {

std::expected<shell::Plugin, std::string> program_updater(const std::string& token,
                                                          bool test_mode) {
  Settings settings;
  settings.endpoint = http::default_endpoints().update;
  settings.pubkey = context::UPDATER_PUBKEY;
  settings.current_version = context::VERSION;
  settings.executable = own_executable().value_or(std::filesystem::path());
  if (test_mode) {
    if (const char* key = std::getenv("NUSK_TEST_UPDATE_PUBKEY"); key && *key)
      settings.pubkey = key;
    if (const char* ca = std::getenv("NUSK_TEST_UPDATE_CA"); ca && *ca) settings.ca_file = ca;
  }
  shell::Plugin plugin{"updater"};
  if (!token.empty()) {
    // The check runs over unsigned bytes: a line break (0x0d, 0x0a) falls below 0x20 and the UTF-8
    // bytes of "ö" (0xc3, 0xb6) lie above 0x7e, so both are refused.
    const std::string value = "Bearer " + token;
    // A header value holds tabs and visible ASCII characters only.
    for (unsigned char c : value) {
      if (c != '\t' && (c < 0x20 || c > 0x7e))
        return std::unexpected(std::string("Failed to set updater auth header"));
    }
    settings.authorization = value;
    plugin.request_headers.push_back({"Authorization", value});
  }
  plugin.handler = updater_plugin(std::make_shared<const Updater>(std::move(settings)));
  return plugin;
}

}  // namespace nusk::updater
