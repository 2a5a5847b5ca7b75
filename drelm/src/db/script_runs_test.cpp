// One script across the runs it may take, on both engines: each query and each trigger program
// counts its time limit from its own start; a script sent back to run again keeps its one
// running-query id, so a kill of that id still ends it; writers that lose a key race to other
// writers of the same keys run again until they win; and the relation-lock table keeps no entry
// for relations that are gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/test_dir.hpp"
#include "db/database.hpp"
#include "db/test_database.hpp"
#include "drelm/db.hpp"
#include "runtime/test_support.hpp"

namespace drelm::script_runs {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOk = R"j({"headers":["status"],"rows":[["OK"]]})j";
constexpr const char* kKilled = R"j({"error":"eval::killed"})j";

using test::outcome;

std::string count_rows(std::int64_t n) {
  return R"j({"headers":["count(k)"],"rows":[[)j" + std::to_string(n) + "]]}";
}

class ScriptRuns : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    opened_.emplace(GetParam(), dir_.path() / "db");
    db_ = opened_->db;
    instance_ = &opened_->instance;
  }
  std::string run(std::string_view script, bool read_only = false) {
    return outcome(instance_->run_script(script, {}, read_only));
  }
  // The id of the one running query, once there is one.
  std::uint64_t wait_for_running() {
    for (;;) {
      const auto running = db_->running();
      if (!running.empty()) return running.begin()->first;
      std::this_thread::yield();
    }
  }

  test::TestDir dir_;
  std::optional<test::TestDatabase> opened_;
  std::shared_ptr<Database> db_;
  DatabaseInstance* instance_ = nullptr;
};

// A running script is listed from its start, in seconds since the Unix epoch, whether it is one
// query program (here ended by its kill) or a block of them, and no longer once it has ended.
TEST_P(ScriptRuns, ARunningScriptIsListedFromItsStart) {
  const auto seconds = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  struct Case {
    const char* script;
    bool kill;
    const char* answer;
  };
  const Case cases[] = {
      {"?[a] <- [['é中😀']] :sleep 30", true, kKilled},
      {"{?[a] <- [[1]] :sleep 0.2}", false, R"j({"headers":["a"],"rows":[[1]]})j"},
  };
  for (const Case& c : cases) {
    const double before = seconds();
    std::string ended;
    std::thread runner([&] { ended = run(c.script); });
    const std::uint64_t id = wait_for_running();
    const double started = db_->running().at(id).started_at;
    EXPECT_LE(before - 1e-3, started) << c.script;
    EXPECT_LE(started, seconds() + 1e-3) << c.script;
    if (c.kill) {
      EXPECT_TRUE(db_->kill(id));
    }
    runner.join();
    EXPECT_EQ(ended, c.answer) << c.script;
    EXPECT_TRUE(db_->running().empty());
  }
}

// Clauses, trigger programs and queries that waited for another writer each get their whole
// time limit from when they start, whatever ran before them in the script; a query that overruns
// its own limit is still ended.
TEST_P(ScriptRuns, EachQueryCountsItsTimeLimitFromItsOwnStart) {
  for (const char* setup :
       {":create s {k: Int}", ":create t {k: Int => note: String}", ":create w {k: Int}",
        "::set_triggers s on put { ?[k, note] := _new[k], note = '时间 é 🙂' "
        ":put t {k => note} :timeout 0.2 }"}) {
    ASSERT_EQ(run(setup), kOk) << setup;
  }
  struct Case {
    const char* script;
    const char* answer;
  };
  const Case cases[] = {
      {"{?[a] <- [[1]] :sleep 0.3} {?[count(a)] := a in int_range(100000) :timeout 0.2}",
       R"j({"headers":["count(a)"],"rows":[[100000]]})j"},
      {"{?[a] <- [[1]] :sleep 0.3} {?[k] <- [[1], [2]] :put s {k}}", kOk},
      {"{?[a] <- [[1]] :sleep 0.05} {?[a] <- [[2]] :sleep 1 :timeout 0.1}", kKilled},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.script), c.answer) << c.script;
  EXPECT_EQ(run("?[k, note] := *t[k, note]"),
            R"j({"headers":["k","note"],"rows":[[1,"时间 é 🙂"],[2,"时间 é 🙂"]]})j");
  // A writer that waits for another before its transaction opens (on the in-memory engine every
  // writer waits for the one writing; on RocksDB writers of w run side by side).
  std::string first;
  std::thread holder([&] { first = run("{?[k] <- [[1]] :put w {k}} {?[x] <- [[1]] :sleep 0.3}"); });
  wait_for_running();
  EXPECT_EQ(run("?[k] <- [[2]] :put w {k} :timeout 0.2"), kOk);
  holder.join();
  EXPECT_EQ(first, R"j({"headers":["x"],"rows":[[1]]})j");
  EXPECT_EQ(run("?[count(k)] := *w[k]"), count_rows(2));
}

// A RocksDB writer whose catalogue moved while it ran (here: an index made on the relation it
// reads) runs again; "::kill" of the id that "::running" showed reaches that second run, which
// then commits nothing.
TEST_P(ScriptRuns, AKillReachesAScriptSentBackToRunAgain) {
  if (!GetParam()) GTEST_SKIP() << "an in-memory writer keeps every catalogue change out";
  ASSERT_EQ(run(":create a {k: Int}"), kOk);
  ASSERT_EQ(run("?[k] := k in int_range(100) :create b {k}"), kOk);
  std::mutex mutex;
  std::condition_variable changed;
  bool again = false, go = false;
  std::atomic<std::thread::id> holder_id{};
  int opens = 0;  // the holder's transactions so far
  db_->set_before_open([&] {
    if (std::this_thread::get_id() != holder_id.load()) return;
    if (++opens < 2) return;
    std::unique_lock lock(mutex);
    again = true;
    changed.notify_all();
    changed.wait(lock, [&] { return go; });
  });
  std::string held;
  std::thread holder([&] {
    holder_id = std::this_thread::get_id();
    held = run("?[k] := *b[k] :put a {k} :sleep 0.3");
  });
  const std::uint64_t id = wait_for_running();
  EXPECT_EQ(run("::index create b:i {k}"), kOk);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return again; })) << "no second run";
  }
  // Between its two runs the script is still listed under its id, and the kill reaches it.
  EXPECT_EQ(db_->running().count(id), 1u);
  EXPECT_EQ(run("::kill " + std::to_string(id)),
            R"j({"headers":["status"],"rows":[["KILLING"]]})j");
  {
    std::lock_guard lock(mutex);
    go = true;
  }
  changed.notify_all();
  holder.join();
  db_->set_before_open(nullptr);
  EXPECT_EQ(held, kKilled);
  EXPECT_EQ(run("?[count(k)] := *a[k]"), count_rows(0));
  EXPECT_TRUE(db_->running().empty());
}

// Threads that write the same keys, some raising a counter read in the same script, all
// succeed: a writer that lost a key race runs again, reading the rows after the other's commit,
// so no raise is lost.
TEST_P(ScriptRuns, WritersOfTheSameKeysAllSucceed) {
  ASSERT_EQ(run(":create r {k: Int => v: String}"), kOk);
  ASSERT_EQ(run("?[k, n] <- [[1, 0]] :create c {k => n}"), kOk);
  constexpr int kThreads = 4;
  constexpr int kScripts = 40;
  std::atomic<int> failed{0};
  std::string failure;
  std::mutex failure_mutex;
  auto note = [&](const std::string& answer, const std::string& script) {
    if (answer == kOk) return;
    failed.fetch_add(1);
    std::lock_guard lock(failure_mutex);
    failure = script + ": " + answer;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kScripts; ++i) {
        const std::string put =
            "?[k, v] := k in int_range(200), v = '写 " + std::to_string(t) + " é' :put r {k => v}";
        note(run(put), put);
        const std::string raise = "?[k, n] := *c[k, m], n = m + 1 :put c {k => n}";
        note(run(raise), raise);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed.load(), 0) << failure;
  EXPECT_EQ(run("?[n] := *c[1, n]"),
            R"j({"headers":["n"],"rows":[[)j" + std::to_string(kThreads * kScripts) + "]]}");
  EXPECT_EQ(run("?[count(k)] := *r[k, v], starts_with(v, '写 ')"), count_rows(200));
}

// Relations made and removed under ever new names, renamed, and given indices that are dropped
// again, by threads side by side, leave the lock table as it was; the writers of a relation that
// stays lose no row meanwhile.
TEST_P(ScriptRuns, RemovedRelationsLeaveNoLockBehind) {
  ASSERT_EQ(run(":create kept {k: Int => t: String}"), kOk);
  ASSERT_EQ(run("?[k, t] <- [[0, 'x']] :put kept {k => t}"), kOk);
  const std::size_t before = db_->relation_lock_count();
  constexpr int kThreads = 3;
  constexpr int kRounds = 30;
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string name = "名_" + std::to_string(t) + "_" + std::to_string(i);
        const std::string steps[] = {
            ":create " + name + " {k: Int => t: String}",
            "?[k, t] <- [[1, 'é🙂']] :put " + name + " {k => t}",
            "::index create " + name + ":by_t {t}",
            "::index drop " + name + ":by_t",
            "::rename " + name + " -> " + name + "_moved",
            "{?[k, t] <- [[2, '字']] :put " + name + "_moved {k => t}} {::remove " + name +
                "_moved}",
            "?[k, t] <- [[" + std::to_string(1000 * t + i + 1) + ", 'kept']] :put kept {k => t}",
        };
        for (const auto& step : steps) {
          if (run(step) != kOk) failed.fetch_add(1);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(db_->relation_lock_count(), before);
  EXPECT_EQ(run("?[count(k)] := *kept[k, _]"), count_rows(1 + kThreads * kRounds));
}

INSTANTIATE_TEST_SUITE_P(Engines, ScriptRuns, ::testing::Bool(), test::engine_name);

}  // namespace
}  // namespace drelm::script_runs
