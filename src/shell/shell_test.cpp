/*
 * Tests the shell's state registry, context menu, event names, responder, headless application and
 * shared runtime without opening a window. Answers to calls are caught in a Recorded object that
 * the test shares with its Responder. The headless tests build an application over
 * make_headless_backend and run its loop on the test's own thread, until an exit request, a failed
 * setup or a signal ends it.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <thread>

#include "shell/backends.hpp"
#include "shell/call.hpp"
#include "shell/context_menu.hpp"
#include "shell/runtime.hpp"

namespace nusk::shell {
namespace {

// `answers` counts the calls of the callback, so a second answer shows even when it carries the
// same text.
struct Recorded {
  bool ok = false;
  std::string text;
  int answers = 0;
};

// The callback shares ownership of the record, which therefore lasts as long as a copy of the
// responder does.
Responder recording(std::shared_ptr<Recorded> out) {
  return Responder([out](bool ok, std::string text) {
    out->ok = ok;
    out->text = std::move(text);
    ++out->answers;
  });
}

struct FirstState {
  int value = 1;
};

TEST(StateRegistry, KeepsTheFirstStateAndRefusesASecond) {
  StateRegistry states;
  ASSERT_TRUE(states.manage(std::make_shared<FirstState>(FirstState{7})));
  // This state holds the default 1, so the 7 expected below shows that the first one was not
  // replaced.
  auto again = states.manage(std::make_shared<FirstState>());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            "state for type 'nusk::shell::(anonymous namespace)::FirstState' is already being "
            "managed");
  EXPECT_EQ(states.get<FirstState>()->value, 7);
  EXPECT_EQ(states.get<int>(), nullptr);
}

TEST(ContextMenu, OffersOnlyCopyingAndTheOpenerNeverTheEnginesOwnEntries) {
  using A = MenuAction;
  const MenuEntry cut{A::Cut, "Cut"}, copy{A::Copy, "Copy"}, paste{A::Paste, "Paste"},
      copy_link{A::CopyLink, "Copy Link"}, open{A::OpenLink, "Open in Browser"};
  struct Case {
    MenuTarget target;
    std::vector<MenuEntry> entries;
  } cases[] = {
      {{}, {}},  // plain text, nothing selected: no menu at all
      {{true, false, {}}, {copy}},
      {{false, true, {}}, {cut, copy, paste}},
      {{false, false, "https://a.example/x"}, {copy_link, open}},
      {{true, false, "HTTP://a.example/"}, {copy, copy_link, open}},
      {{false, false, "mailto:a@b.example"}, {copy_link, open}},
      // the opener's scope admits none of these: they can be copied, never opened
      {{false, false, "javascript:alert(1)"}, {copy_link}},
      {{false, false, "file:///etc/passwd"}, {copy_link}},
      {{false, false, "nusk://localhost/index.html"}, {copy_link}},
      {{false, false, ""}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(context_menu_entries(c.target), c.entries) << c.target.link.value_or("(no link)");
  }
}

// The four marks are the hyphen, slash, colon and underscore. Accented letters pass as UTF-8,
// while the lone byte 0xff, which UTF-8 does not use, is refused.
TEST(EventNames, AllowLettersDigitsAndFourMarks) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"vault_conversation_ingested", true},
      {"kg-agent-highlight", true},
      {"a/b:c_d-9", true},
      {"événement", true},
      {"has space", false},
      {"dot.name", false},
      {"semi;colon", false},
      {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_event_name(c.name), c.valid) << c.name;
}

TEST(Responder, AnswersOnceAndWritesErrorsAsJsonStrings) {
  auto out = std::make_shared<Recorded>();
  Responder responder = recording(out);
  // The copy shares the answered state: its rejection comes first, so the original's later resolve
  // is dropped and the original reports itself answered.
  Responder copy = responder;
  copy.reject("bad \"quote\"");
  responder.resolve("true");
  EXPECT_EQ(out->answers, 1);
  EXPECT_FALSE(out->ok);
  EXPECT_EQ(out->text, R"("bad \"quote\"")");
  EXPECT_TRUE(responder.answered());
}

TEST(HeadlessApp, EmitsRecordsRefusesBadNamesAndEndsOnExit) {
  std::vector<std::pair<std::string, std::string>> events;
  auto backend = make_headless_backend([&](const std::string& name, const std::string& payload) {
    events.emplace_back(name, payload);
  });
  Builder builder;
  builder.invoke_handler([](Call& call) {
    // Returning false tells the application that the command is not this handler's, which leads to
    // the "not found" answer checked below.
    if (call.command != "known") return false;
    call.responder.resolve("null");
    return true;
  });
  bool set_up = false;
  builder.setup([&](AppHandle& app) -> std::expected<void, std::string> {
    set_up = true;
    EXPECT_FALSE(app.get_window("main").has_value());
    EXPECT_TRUE(app.emit("kg_index_progress", R"({"current":1})"));
    EXPECT_FALSE(app.emit("bad name", "{}"));
    // exit from another thread, as the tray or a signal would
    std::thread([app] { app.exit(3); }).detach();
    return {};
  });
  auto app = builder.build(Context{}, backend);

  auto unknown = std::make_shared<Recorded>();
  // The record is read right after dispatch, before run(), so the answer must be given within the
  // call itself.
  app->dispatch(
      Call{"cmd_nope", nlohmann::json::object(), recording(unknown), {}, "main", true, ""});
  EXPECT_EQ(unknown->text, R"("Command cmd_nope not found")");
  auto known = std::make_shared<Recorded>();
  app->dispatch(Call{"known", nlohmann::json::object(), recording(known), {}, "main", true, ""});
  EXPECT_TRUE(known->ok);

  auto status = app->run();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 3);
  EXPECT_TRUE(set_up);
  // One event, not two: the refused name must not reach the sink.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "kg_index_progress");
  EXPECT_EQ(events[0].second, R"({"current":1})");
}

TEST(HeadlessApp, FailingSetupStopsTheRun) {
  Builder builder;
  // The setup's error comes back as the result of run(), behind a fixed prefix, and no loop status
  // is returned.
  builder.setup(
      [](AppHandle&) -> std::expected<void, std::string> { return std::unexpected("no tray"); });
  auto status = builder.build(Context{}, make_headless_backend())->run();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Failed to setup app: no tray");
}

TEST(HeadlessApp, SigtermEndsTheLoopWithStatusZero) {
  Builder builder;
  builder.setup([](AppHandle& app) -> std::expected<void, std::string> {
    // Posting the raise makes it happen inside the running loop, once the backend's handler is
    // installed; with the default action SIGTERM would end the test program. The handler writes to
    // the pipe, and the loop reads that byte and returns 0.
    app.backend().post([] { ::raise(SIGTERM); });
    return {};
  });
  auto status = builder.build(Context{}, make_headless_backend())->run();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
}

TEST(SharedRuntime, RunsTasksOffTheCallingThread) {
  std::promise<std::thread::id> ran;
  auto id = ran.get_future();
  spawn_task([&] { ran.set_value(std::this_thread::get_id()); });
  // get() blocks until the task has stored its thread's id, so the comparison needs no other
  // waiting.
  EXPECT_NE(id.get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace nusk::shell
