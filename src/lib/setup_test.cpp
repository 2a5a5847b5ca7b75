/*
 * Exercises the tray handlers, the set-up hook, the digest-workers body and the dump option
 * without a real window. A Harness supplies the app handle and a backend that records window
 * operations, scripts, the tray and the exit status, and the tests compare those records with what
 * is expected.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>

#include "lib/setup.hpp"
#include "lib/startup.hpp"
#include "lib/test_support.hpp"

namespace nusk::lib {
namespace {

using shell::ButtonState;
using shell::MouseButton;
using shell::TrayIconEvent;
using shell::WindowOp;
using testing::Harness;

// The comparison covers order too: the window is unminimized and shown before it takes the focus.
const std::vector<std::pair<std::string, WindowOp>> SHOWN = {
    {"main", WindowOp::Unminimize}, {"main", WindowOp::Show}, {"main", WindowOp::SetFocus}};

TEST(Tray, MenuShowsTheWindowOrQuitsWithStatusZero) {
  Harness h;
  auto app = h.app();
  // The unknown id goes first, so the empty list proves that it did nothing and the next check
  // sees the operations of "show" alone.
  tray_menu_event_handler(app, "other");
  EXPECT_TRUE(h.backend->ops.empty());
  tray_menu_event_handler(app, "show");
  EXPECT_EQ(h.backend->ops, SHOWN);
  EXPECT_FALSE(h.backend->exit_status);
  tray_menu_event_handler(app, "quit");
  EXPECT_EQ(h.backend->exit_status, 0);
}

TEST(Tray, OnlyALeftButtonReleaseShowsTheWindow) {
  // Each row after the first differs from it in one field, so a failure points at the condition
  // that was dropped.
  struct Case {
    TrayIconEvent event;
    bool shows;
  } cases[] = {
      {{TrayIconEvent::Kind::Click, MouseButton::Left, ButtonState::Up}, true},
      {{TrayIconEvent::Kind::Click, MouseButton::Left, ButtonState::Down}, false},
      {{TrayIconEvent::Kind::Click, MouseButton::Right, ButtonState::Up}, false},
      {{TrayIconEvent::Kind::Click, MouseButton::Middle, ButtonState::Up}, false},
      {{TrayIconEvent::Kind::DoubleClick, MouseButton::Left, ButtonState::Up}, false},
      {{TrayIconEvent::Kind::Enter, MouseButton::Left, ButtonState::Up}, false},
  };
  for (const auto& c : cases) {
    // A fresh harness for each case keeps the operations of an earlier click out of the emptiness
    // check.
    Harness h;
    auto app = h.app();
    tray_icon_event_handler(app, c.event);
    EXPECT_EQ(h.backend->ops.empty(), !c.shows);
  }
}

TEST(SetupHook, GuardsDragsAndBuildsTheTray) {
  Harness h;
  auto app = h.app();
  // With nothing in the closure or the services, the server thread ends at once and the workers
  // thread ends after its delay. The checks below concern what the hook does before it returns.
  ASSERT_TRUE(setup_hook(app, SetupClosure{}, Services{}));
  ASSERT_FALSE(h.backend->scripts.empty());
  EXPECT_EQ(h.backend->scripts[0], std::string("main:") + DRAG_GUARD_SCRIPT);
  // Pins the script's length in bytes, so an edit to its text must change this number as well.
  EXPECT_EQ(std::strlen(DRAG_GUARD_SCRIPT), 247u);
  ASSERT_TRUE(h.backend->tray);
  const auto& tray = *h.backend->tray;
  EXPECT_EQ(tray.tooltip, "Nusk");
  ASSERT_EQ(tray.items.size(), 2u);
  EXPECT_EQ(tray.items[0].id, "show");
  EXPECT_EQ(tray.items[0].label, "Show Nusk");
  EXPECT_EQ(tray.items[1].id, "quit");
  EXPECT_EQ(tray.items[1].label, "Quit");
  EXPECT_FALSE(tray.menu_on_left_click);
}

TEST(SetupHook, WithoutTheMainWindowThereIsNoDragGuard) {
  Harness h;
  // A missing window is not an error: the hook skips the script and still succeeds.
  h.backend->has_main = false;
  auto app = h.app();
  ASSERT_TRUE(setup_hook(app, SetupClosure{}, Services{}));
  EXPECT_TRUE(h.backend->scripts.empty());
}

// The digest workers run only once the graph opened at start-up: a graph held by another
// process (or not opened at all) gets no summarizer, and so no paid request for a summary that
// could not be kept.
TEST(DigestWorkers, RunOnlyWhenTheGraphOpenedAtStart) {
  Harness h;
  auto app = h.app();
  // The optional holds a null pointer, which counts as an index being there; the loop below does
  // not touch it.
  const IndexHandle index = std::shared_ptr<IndexDb>();
  // The value is set before the future is handed out, so get() returns without waiting; the shared
  // state outlives the promise.
  const auto answered = [](bool opened) {
    std::promise<bool> promise;
    promise.set_value(opened);
    return promise.get_future().share();
  };
  struct Case {
    const char* name;
    std::shared_future<bool> opened;
    bool runs;
  };
  const Case cases[] = {
      {"the graph opened", answered(true), true},
      {"the graph did not open", answered(false), false},
      {"no opening at all", std::shared_future<bool>(), false},
  };
  for (const auto& c : cases) {
    int runs = 0;
    // The body is called directly on the test's thread, so the count is final when it returns.
    digest_workers_thread(
        app, index, c.opened, [&](shell::AppHandle, std::shared_ptr<IndexDb>) { ++runs; },
        std::chrono::milliseconds(0));
    EXPECT_EQ(runs, c.runs ? 1 : 0) << c.name;
  }
}

// Arguments are compared whole and with case, at any position: "--dump-kg=1" and "--dump-kg " with
// a trailing space both fail to match.
TEST(EntryPoint, OnlyTheExactOptionSelectsTheDump) {
  struct Case {
    std::vector<std::string> arguments;
    bool dump;
  } cases[] = {
      {{"nusk"}, false},
      {{"nusk", "--dump-kg"}, true},
      {{"nusk", "x", "--dump-kg", "y"}, true},
      {{"nusk", "--DUMP-KG"}, false},
      {{"nusk", "--dump-kg=1"}, false},
      {{"nusk", "-dump-kg"}, false},
      {{"--dump-kg"}, true},  // the program's own path counts as one of the arguments
      {{"nusk", "dump-kg", "--dump-kg "}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(wants_graph_dump(c.arguments), c.dump);
}

}  // namespace
}  // namespace nusk::lib
