// Runs the real start-up with the GTK backend (under xvfb-run): the page is loaded, calls one
// command, receives one "vault_conversation_ingested" event, is refused a shell operation the
// table does not grant, and the tray's "Quit" item ends the run with status 0. The front end's
// own behaviour is covered by the end-to-end tests under frontend/e2e.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "lib/startup.hpp"
#include "shell/backends.hpp"
#include "shell/call.hpp"

namespace nusk::lib {
namespace {

// Reports back through a test-only command once the command's answer arrived, and again once
// the event has been delivered.
constexpr const char* PROBE = R"JS(
__NUSK__.listen("vault_conversation_ingested", function (event) {
  __NUSK__.invoke("test_report", { step: "event", title: event.payload.title });
});
__NUSK__.invoke("cmd_extension_status", {}).then(function (status) {
  return __NUSK__.invoke("test_report", { step: "answer", value: status });
}).then(function (reply) {
  __NUSK__.invoke("test_report", { step: "reply", value: reply });
});
function dragCancelled(selector) {
  var drag = new DragEvent("dragstart", { bubbles: true, cancelable: true });
  return !document.querySelector(selector).dispatchEvent(drag);
}
// The page may mount its interface after the load has finished: the drag probe waits for it.
(function probeDrags() {
  if (!document.querySelector("main") || !document.querySelector("[data-drag-handle]"))
    return setTimeout(probeDrags, 50);
  __NUSK__.invoke("test_report", {
    step: "drag", outside: dragCancelled("main"), inside: dragCancelled("[data-drag-handle]") });
})();
__NUSK__.invoke("cmd_no_such_command", {}).catch(function (error) {
  return __NUSK__.invoke("plugin:window|maximize", {}).catch(function (refusal) {
    __NUSK__.invoke("test_report", { step: "refused", value: [error, refusal] });
  });
});
)JS";

TEST(Window, PageRoundTripsACommandReceivesAnEventAndQuitsFromTheTray) {
  nlohmann::json answer, event, reply, refused, drag;
  bool probed = false;
  // A page that never reports ends the run with status 2 (and the steps it missed below)
  // rather than leaving the test to hang.
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::shared_ptr<shell::RunnableBackend> backend;
  RunOptions options;
  options.make_backend = [&] {
    auto made = shell::make_gtk_backend();
    std::lock_guard lock(mutex);
    return backend = made;
  };
  options.on_page_load = [&](shell::AppHandle& app, std::string_view label) {
    if (label != "main" || probed) return;
    probed = true;
    app.get_window("main")->eval(PROBE);
  };
  options.extra_commands = [&](shell::Call& call) {
    if (call.command != "test_report") return false;
    const auto& args = std::get<nlohmann::json>(call.args);
    const std::string step = args.value("step", "");
    if (step == "answer") {
      answer = args;
      auto emitted = call.app.emit(
          "vault_conversation_ingested",
          R"({"conversation_id":"c1","platform":"claude","title":"Bridge works","file_path":"/v/c1.md","skipped":false})");
      EXPECT_TRUE(emitted);
      call.responder.resolve(R"({"echo":"ok"})");
      return true;
    }
    if (step == "event") event = args;
    if (step == "reply") reply = args;
    if (step == "refused") refused = args;
    if (step == "drag") drag = args;
    call.responder.resolve("null");
    if (!event.is_null() && !reply.is_null() && !refused.is_null() && !drag.is_null()) {
      EXPECT_TRUE(shell::activate_tray_item(call.app.backend(), "quit"));
    }
    return true;
  };
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!ended.wait_for(lock, std::chrono::seconds(120), [&] { return done; }) && backend)
      backend->exit(2);
  });
  const int status = run(options);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  ended.notify_all();
  watchdog.join();
  EXPECT_EQ(status, 0) << "answer " << answer << ", event " << event << ", reply " << reply
                       << ", refused " << refused << ", drag " << drag;

  ASSERT_TRUE(probed);
  EXPECT_EQ(answer["value"]["connected"], false);
  EXPECT_EQ(answer["value"]["last_seen_ms"], nullptr);
  EXPECT_EQ(answer["value"]["capture_error"], nullptr);  // the server runs
  EXPECT_EQ(event["title"], "Bridge works");
  EXPECT_EQ(reply["value"], nlohmann::json::parse(R"({"echo":"ok"})"));
  // the set-up hook's drag guard cancels drags outside the page's drag handle only
  EXPECT_EQ(drag["outside"], true);
  EXPECT_EQ(drag["inside"], false);
  EXPECT_EQ(refused["value"],
            nlohmann::json::array({"Command cmd_no_such_command not found",
                                   "Command plugin:window|maximize not allowed by ACL"}));
}

}  // namespace
}  // namespace nusk::lib

// The program's start-up leaves the shared runtime's threads running, as the program does, where
// a command the page sent may still be at work: the test ends as the program ends, without
// static destructors under their feet.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(status);
}
