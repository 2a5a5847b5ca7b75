// Scripts through run_script on both engines: queries, store options, imperative scripts,
// system operations, read-only refusals, time-outs and kills, persistence across a reopen, and
// the relation locks under concurrent writers.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/test_database.hpp"
#include "drelm/db.hpp"

namespace drelm {
namespace {

using test::outcome;

// Runs `body` on a thread of its own whose stack holds 1 MiB.
void on_small_stack(const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, std::size_t{1} << 20), 0);
  pthread_t thread;
  auto start = [](void* f) -> void* {
    (*static_cast<const std::function<void()>*>(f))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, start, const_cast<std::function<void()>*>(&body)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

class Db : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(std::getenv("HOME")) / ("db-" + std::string(GetParam()));
    std::filesystem::remove_all(dir_);
    reopen();
  }
  bool rocks() const { return std::string(GetParam()) == "rocksdb"; }
  void reopen() {
    db_.reset();
    auto opened = open_database(GetParam(), dir_.string());
    ASSERT_TRUE(opened) << opened.error().message();
    db_.emplace(std::move(*opened));
  }
  std::string run(std::string_view script, bool read_only = false, Params params = {}) {
    return outcome(db_->run_script(script, std::move(params), read_only));
  }

  std::filesystem::path dir_;
  std::optional<DatabaseInstance> db_;
};

struct Step {
  const char* script;
  const char* expected;
  bool read_only = false;
};

void run_steps(Db& db, const std::vector<Step>& steps,
               const std::function<std::string(const Step&)>& run) {
  for (const auto& step : steps) EXPECT_EQ(run(step), step.expected) << step.script;
  (void)db;
}

TEST_P(Db, QueriesStoresAndTheirRefusals) {
  const std::vector<Step> steps = {
      {"?[x] := x in [3, 1, 2]", R"j({"headers":["x"],"rows":[[1],[2],[3]]})j"},
      {"?[a] := a in [5,4,3,2,1] :limit 3", R"j({"headers":["a"],"rows":[[3],[4],[5]]})j"},
      {":create kv {k: String => v: Int}", R"j({"headers":["status"],"rows":[["OK"]]})j"},
      {":create kv {k: String}", R"j({"error":"eval::stored_relation_conflict"})j"},
      {"?[k, v] <- [['a', 1], ['b', 2]] :put kv {k => v}",
       R"j({"headers":["status"],"rows":[["OK"]]})j"},
      {"?[k, v] <- [['c', 3]] :put kv {k => v}",
       R"j({"error":"write lock required for read-only query"})j", true},
      {"?[k] <- [['c']] :put kv {k}", R"j({"error":"eval::required_col_not_provided"})j"},
      {"?[k, w] <- [['c', 1]] :put kv {k => w}", R"j({"error":"eval::required_col_not_found"})j"},
      {"?[k, v] := *kv[k, v]", R"j({"headers":["k","v"],"rows":[["a",1],["b",2]]})j", true},
      {"?[k, v] <- [['a', 9]] :put kv {k => v} :returning",
       R"j({"headers":["_kind","k","v"],"rows":[["inserted","a",9],["replaced","a",1]]})j"},
      {"?[k] <- [['b']] :rm kv {k} :returning",
       R"j({"headers":["_kind","k","v"],"rows":[["requested","b",null],["deleted","b",2]]})j"},
      // A failing script leaves nothing behind.
      {"?[k, v] <- [['x', 1], ['y', 'bad']] :put kv {k => v}",
       R"j({"error":"eval::coercion_failed"})j"},
      {"?[k] := *kv[k, _]", R"j({"headers":["k"],"rows":[["a"]]})j"},
      {"?[a] <- [[1]] :create _tmp {a}", R"j({"headers":["status"],"rows":[["OK"]]})j", true},
      {"?[x] := *kv[x, _] :assert none", R"j({"error":"eval::assert_none_failure"})j"},
  };
  run_steps(*this, steps, [&](const Step& s) { return run(s.script, s.read_only); });
  EXPECT_EQ(run("?[x] := x = $p", false, Params{{"p", DataValue::from_int(42)}}),
            R"j({"headers":["x"],"rows":[[42]]})j");
  EXPECT_EQ(run("?[x] := x = $missing"), R"j({"error":"parser::param_not_found"})j");
}

// Recursive rules read the stored edges in every epoch, through the same readers each time;
// each answer is the one the epochs must reach whatever a reader read before.
TEST_P(Db, RecursionOverStoredRows) {
  ASSERT_EQ(run("?[a, b] <- [[1, 2], [2, 3], [3, 4], [2, 5], [5, 2]] :create e {a: Int, b: Int}"),
            R"j({"headers":["status"],"rows":[["OK"]]})j");
  const std::vector<Step> steps = {
      // Reachable pairs that no edge joins directly: the edges read by the join and the negation.
      {"r[a, b] := *e[a, b]\nr[a, c] := r[a, b], *e[b, c]\n?[a, c] := r[a, c], not *e[a, c]",
       R"j({"headers":["a","c"],"rows":[[1,3],[1,4],[1,5],[2,2],[2,4],[5,3],[5,4],[5,5]]})j", true},
      // Two hops per epoch, two readers of one relation in one rule.
      {"r[b] := *e[1, b]\nr[c] := r[a], *e[a, b], *e[b, c]\n?[c] := r[c]",
       R"j({"headers":["c"],"rows":[[2],[4]]})j", true},
      {"r[b] := *e[3, b]\nr[c] := r[b], *e[b, c]\n?[c] := r[c]",
       R"j({"headers":["c"],"rows":[[4]]})j", true},
  };
  run_steps(*this, steps, [&](const Step& s) { return run(s.script, s.read_only); });
}

// Chained joins keep columns from each side and drop the ones joined on; kept text is long
// enough to live outside the value, so every copy of it into a joined row is counted.
TEST_P(Db, ChainedJoinsKeepTheirColumns) {
  const std::string text = "une phrase accentuée, 中文 et 🙂, bien plus longue que ce mot";
  ASSERT_EQ(run("?[a, b] <- [[1, 10], [2, 10], [3, 20]] :create r {a: Int, b: Int}"),
            R"j({"headers":["status"],"rows":[["OK"]]})j");
  ASSERT_EQ(run("?[b, c] <- [[10, '" + text + "'], [20, 'x']] :create s {b: Int => c: String}"),
            R"j({"headers":["status"],"rows":[["OK"]]})j");
  ASSERT_EQ(run("?[c, d] <- [['" + text + "', 100], ['" + text +
                "', 101], ['x', 200]] :create t {c: String, d: Int}"),
            R"j({"headers":["status"],"rows":[["OK"]]})j");
  const std::string t = "\"" + text + "\"";
  const std::string wide = "{\"headers\":[\"a\",\"c\",\"d\"],\"rows\":[[1," + t + ",100],[1," + t +
                           ",101],[2," + t + ",100],[2," + t + ",101],[3,\"x\",200]]}";
  const std::vector<Step> steps = {
      {"?[a, c, d] := *r[a, b], *s[b, c], *t[c, d]", wide.c_str()},
      {"?[d, a] := *r[a, b], *s[b, c], *t[c, d], a < 3",
       R"j({"headers":["d","a"],"rows":[[100,1],[100,2],[101,1],[101,2]]})j"},
      {"?[count(a)] := *r[a, b], *s[b, c], *t[c, d]", R"j({"headers":["count(a)"],"rows":[[5]]})j"},
      {"?[d, count(a)] := *r[a, b], *s[b, c], *t[c, d]",
       R"j({"headers":["d","count(a)"],"rows":[[100,2],[101,2],[200,1]]})j"},
  };
  run_steps(*this, steps, [&](const Step& s) { return run(s.script, true); });
}

TEST_P(Db, ImperativeScripts) {
  ASSERT_EQ(run(":create r {a: Int}"), R"j({"headers":["status"],"rows":[["OK"]]})j");
  const std::vector<Step> steps = {
      {"{?[a] <- [[1], [2]]} as _t\n%return _t", R"j({"headers":["a"],"rows":[[1],[2]]})j"},
      {"%if { ?[a] := *r[a] } %then %return {?[x] := x = 'yes'} %else %return {?[x] := x = 'no'} "
       "%end",
       R"j({"headers":["x"],"rows":[["no"]]})j"},
      {"%ignore_error {?[a] <- [['x']] :put r {a}}",
       R"j({"headers":["status"],"rows":[["FAILED"]]})j"},
      {"%mark outer\n%loop\n%loop\n%break outer\n%end\n%end\n%return {?[x] := x = 7}",
       R"j({"headers":["x"],"rows":[[7]]})j"},
      {"%break", R"j({"error":"eval::dangling_ctrl_flow"})j"},
      {"{?[a] <- [[1]]} as _a\n{?[b] <- [[2]]} as _b\n%swap _a _b",
       R"j({"headers":[],"rows":[]})j"},
      {"{?[a] <- [[1]]} as _a\n{?[b] <- [[2]]} as _b\n{%swap _a _b}",
       R"j({"error":"parser::peg"})j"},
      {"{?[a] <- [[1]] :put r {a}}\n%return {?[a] := *r[a]}",
       R"j({"headers":["a"],"rows":[[1]]})j"},
      {"{?[a] <- [[2]] :put r {a}}",
       R"j({"error":"Read-only imperative program attempted to acquire write locks"})j", true},
      {"{?[a] <- [[1]]} as _a\n{?[b] <- [[2]]} as _b\n%return _a, _b",
       R"j({"headers":["a"],"rows":[[1]]})j"},
      // A catalogue change that names no relation to lock still writes, on both engines.
      {"{::describe r 'numbers'}\n{::access_level read_only r}",
       R"j({"headers":["status"],"rows":[["OK"]]})j"},
      {"::relations",
       R"j({"headers":["name","arity","access_level","n_keys","n_non_keys","n_put_triggers","n_rm_triggers","n_replace_triggers","description"],"rows":[["r",1,"read_only",1,0,0,0,0,"numbers"]]})j"},
  };
  run_steps(*this, steps, [&](const Step& s) { return run(s.script, s.read_only); });
  auto chained =
      db_->run_script("{?[a] <- [[1]]} as _a\n{?[b] <- [[2]]} as _b\n%return _a, _b", {}, false);
  ASSERT_TRUE(chained && chained->next);
  EXPECT_EQ(
      named_rows_debug_text(*chained),
      R"j(NamedRows { headers: ["a"], rows: [[1]], next: Some(NamedRows { headers: ["b"], rows: [[2]], next: None }) })j");
}

// A failed clause under %ignore_error leaves nothing of itself behind: not its rows, not what its
// triggers wrote, not its ":returning" batches, not its temporary rows; the statements around it
// keep theirs.
TEST_P(Db, IgnoredFailuresAreUndone) {
  const char* ok = R"j({"headers":["status"],"rows":[["OK"]]})j";
  ASSERT_EQ(run(":create kv {k: String => v: Int}"), ok);
  ASSERT_EQ(run(":create log {k: String}"), ok);
  const std::vector<Step> steps = {
      // The first row is written before the second fails to coerce.
      {"{?[k, v] <- [['a', 1]] :put kv {k => v}}\n"
       "%ignore_error {?[k, v] <- [['x', 1], ['y', 'bad']] :put kv {k => v}}\n"
       "{?[k, v] <- [['b', 2]] :put kv {k => v}}",
       ok},
      {"?[k, v] := *kv[k, v]", R"j({"headers":["k","v"],"rows":[["a",1],["b",2]]})j"},
      {"{:create _t {k: String => v: Int}}\n{?[k, v] <- [['t', 1]] :put _t {k => v}}\n"
       "%loop\n%ignore_error {?[k, v] <- [['u', 1], ['w', 'bad']] :put _t {k => v}}\n%break\n%end\n"
       "%return _t",
       R"j({"headers":["k","v"],"rows":[["t",1]]})j"},
      // The first trigger logs the put with ":returning", the second then fails the clause.
      {"::set_triggers kv on put { ?[k] := _new[k, _] :put log {k} :returning } "
       "on put { ?[k] := _new[k, _] :assert none }",
       ok},
      {"%ignore_error {?[k, v] <- [['x', 1]] :put kv {k => v}}\n"
       "{?[k] <- [['direct']] :put log {k} :returning}",
       R"j({"headers":["_kind","k"],"rows":[["inserted","direct"]]})j"},
      {"?[k] := *log[k]", R"j({"headers":["k"],"rows":[["direct"]]})j"},
      {"?[k, v] := *kv[k, v]", R"j({"headers":["k","v"],"rows":[["a",1],["b",2]]})j"},
  };
  run_steps(*this, steps, [&](const Step& s) { return run(s.script, s.read_only); });
}

TEST_P(Db, SystemOperations) {
  const std::vector<Step> steps = {
      {"::relations",
       R"j({"headers":["name","arity","access_level","n_keys","n_non_keys","n_put_triggers","n_rm_triggers","n_replace_triggers","description"],"rows":[]})j"},
      {":create kv {k: String => v: Int, w: Float?}",
       R"j({"headers":["status"],"rows":[["OK"]]})j"},
      {"::columns kv",
       R"j({"headers":["column","is_key","index","type","has_default"],"rows":[["k",true,0,"String",false],["v",false,1,"Int",false],["w",false,2,"Float?",false]]})j"},
      {"::index create kv:by_v {v}", R"j({"headers":["status"],"rows":[["OK"]]})j"},
      {"::index create kv:by_w {w}", R"j({"error":"Cannot create index in read-only mode"})j",
       true},
      {"::indices kv",
       R"j({"headers":["name","type","relations","config"],"rows":[["by_v","normal",["kv:by_v"],{"indices":[1,0]}]]})j"},
      {"::remove kv", R"j({"error":"Cannot remove stored relation `kv` with indices attached."})j"},
      {"::describe kv 'pairs'", R"j({"error":"write in read transaction"})j", true},
      {"::describe kv 'pairs'", R"j({"headers":["status"],"rows":[["OK"]]})j"},
      {"::kill 12345", R"j({"headers":["status"],"rows":[["NOT_FOUND"]]})j", true},
      {"::fixed_rules",
       R"j({"headers":["rule"],"rows":[["Constant"],["CsvReader"],["JsonReader"],["ReorderSort"]]})j"},
      {"::compact", R"j({"headers":["status"],"rows":[["OK"]]})j"},
      {"::compact", R"j({"error":"Cannot compact in read-only mode"})j", true},
      {"::index drop kv:by_v", R"j({"headers":["status"],"rows":[["OK"]]})j"},
      {"::rename kv -> pairs", R"j({"headers":["status"],"rows":[["OK"]]})j"},
      {"::relations",
       R"j({"headers":["name","arity","access_level","n_keys","n_non_keys","n_put_triggers","n_rm_triggers","n_replace_triggers","description"],"rows":[["pairs",3,"normal",1,2,0,0,0,"pairs"]]})j"},
      {"::remove pairs, nothing", R"j({"error":"query::relation_not_found"})j"},
      {"::relations",
       R"j({"headers":["name","arity","access_level","n_keys","n_non_keys","n_put_triggers","n_rm_triggers","n_replace_triggers","description"],"rows":[["pairs",3,"normal",1,2,0,0,0,"pairs"]]})j"},
      {"::explain {?[k] := *pairs[k, v, w], v > 1}",
       R"j({"headers":["stratum","rule_idx","rule","atom_idx","op","ref","joins_on","filters/expr","out_relation"],"rows":[[0,0,"?",1,"load_stored",":pairs",null,["gt(v, 1)"],["k","v","w"]],[0,0,"?",0,"out",null,null,null,["k"]]]})j"},
  };
  run_steps(*this, steps, [&](const Step& s) { return run(s.script, s.read_only); });
}

TEST_P(Db, TimeoutAndKillEndTheQuery) {
  const char* endless = "n[x] := x = 0\nn[y] := n[x], y = x + 1\n?[x] := n[x], x < 0";
  EXPECT_EQ(run(std::string(endless) + " :timeout 0.05"), R"j({"error":"eval::killed"})j");
  std::atomic<bool> done{false};
  std::string killed;
  std::thread query([&] {
    killed = run(endless);
    done = true;
  });
  std::string answer;
  for (int i = 0; i < 500 && !done; ++i) {
    // Read-only: on the in-memory engine a write transaction would wait for the running reader.
    answer = run("::kill 1", true);  // the timed-out query was id 0
    if (answer.find("KILLING") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  query.join();
  EXPECT_EQ(answer, R"j({"headers":["status"],"rows":[["KILLING"]]})j");
  EXPECT_EQ(killed, R"j({"error":"eval::killed"})j");
  EXPECT_EQ(run("::running"), R"j({"headers":["id","started_at"],"rows":[]})j");
}

// Several scripts run at once: "::running" lists each under its own id, in id order, and a kill
// ends only the script it names, whichever place its entry holds. A thread whose script was
// killed runs its next script as any other.
TEST_P(Db, EachKillEndsTheScriptItNames) {
  const char* endless = "n[x] := x = 0\nn[y] := n[x], y = x + 1\n?[x] := n[x], x < 0";
  constexpr int kScripts = 3;
  std::vector<std::string> ended(kScripts), after(kScripts);
  std::vector<std::thread> threads;
  for (int i = 0; i < kScripts; ++i) {
    threads.emplace_back([&, i] {
      ended[i] = run(endless, true);
      after[i] = run("?[x] <- [[1]]", true);
    });
  }
  const auto listed = [&] {
    std::vector<std::int64_t> ids;
    auto rows = db_->run_script("::running", {}, true);
    if (rows) {
      for (const auto& row : rows->rows) ids.push_back(row[0].get_int());
    }
    return ids;
  };
  std::vector<std::int64_t> ids;
  while ((ids = listed()).size() < kScripts) std::this_thread::yield();
  ASSERT_EQ(ids.size(), std::size_t{kScripts});
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()) &&
              std::adjacent_find(ids.begin(), ids.end()) == ids.end());
  const char* killing = R"j({"headers":["status"],"rows":[["KILLING"]]})j";
  EXPECT_EQ(run("::kill " + std::to_string(ids[1]), true), killing);
  std::vector<std::int64_t> left;
  while ((left = listed()).size() == kScripts) std::this_thread::yield();
  EXPECT_EQ(left, (std::vector<std::int64_t>{ids[0], ids[2]}));
  EXPECT_EQ(run("::kill " + std::to_string(ids[2]), true), killing);
  EXPECT_EQ(run("::kill " + std::to_string(ids[0]), true), killing);
  for (auto& t : threads) t.join();
  for (int i = 0; i < kScripts; ++i) {
    EXPECT_EQ(ended[i], R"j({"error":"eval::killed"})j");
    EXPECT_EQ(after[i], R"j({"headers":["x"],"rows":[[1]]})j");
  }
  EXPECT_EQ(run("::running"), R"j({"headers":["id","started_at"],"rows":[]})j");
}

TEST_P(Db, StoredRowsSurviveAReopen) {
  ASSERT_EQ(run(":create kv {k: Int => v: String}"), R"j({"headers":["status"],"rows":[["OK"]]})j");
  ASSERT_EQ(run("?[k, v] <- [[1, 'one']] :put kv {k => v}"),
            R"j({"headers":["status"],"rows":[["OK"]]})j");
  if (!rocks()) return;  // a new in-memory database starts empty
  reopen();
  EXPECT_EQ(run("?[k, v] := *kv[k, v]"), R"j({"headers":["k","v"],"rows":[[1,"one"]]})j");
  ASSERT_EQ(run(":create second {a: Int}"), R"j({"headers":["status"],"rows":[["OK"]]})j");
  EXPECT_EQ(run("?[n] := *kv[n, _] or *second[n]"), R"j({"headers":["n"],"rows":[[1]]})j");
}

// Index creations and drops racing writers of their base relation wait for them: none of them
// fails, and the index left at the end holds every written row. Each writer rewrites rows of its
// own, so their index entries are among those a drop deletes.
TEST_P(Db, IndexCreationRacingWritersIndexesEveryRow) {
  const char* ok = R"j({"headers":["status"],"rows":[["OK"]]})j";
  ASSERT_EQ(run(":create kv {k: Int => v: Int, s: String}"), ok);
  std::atomic<int> next{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 60; ++i) {
        const int n = next++;
        const int k = w * 15 + i % 15;
        EXPECT_EQ(run("?[k, v, s] <- [[" + std::to_string(k) + ", " + std::to_string(n % 7) +
                      ", 'w" + std::to_string(n % 5) + "']] :put kv {k => v, s}"),
                  ok);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int round = 0; round < 8; ++round) {
    EXPECT_EQ(run("::index create kv:by_v {v}"), ok);
    EXPECT_EQ(run("::fts create kv:f {extractor: s, tokenizer: Simple}"), ok);
    EXPECT_EQ(run("::index drop kv:by_v"), ok);
    EXPECT_EQ(run("::fts drop kv:f"), ok);
  }
  EXPECT_EQ(run("::index create kv:by_v {v}"), ok);
  for (auto& w : writers) w.join();
  EXPECT_EQ(run("?[count(k)] := *kv[k, _, _]"), R"j({"headers":["count(k)"],"rows":[[45]]})j");
  EXPECT_EQ(run("?[count(k)] := *kv:by_v[_, k]"), R"j({"headers":["count(k)"],"rows":[[45]]})j");
}

// The id of the only running script, once it has registered (after taking its locks).
std::uint64_t wait_for_running(const DatabaseInstance& db) {
  for (;;) {
    auto running = db.run_script("::running", {}, true);
    if (running && !running->rows.empty()) {
      return static_cast<std::uint64_t>(running->rows[0][0].get_int());
    }
    std::this_thread::yield();
  }
}

// While one script holds its relation (a loop that writes until it is killed), a writer of
// another relation finishes; the held script then ends killed and leaves nothing behind.
TEST_P(Db, WritersOfOtherRelationsDoNotWait) {
  if (!rocks()) GTEST_SKIP() << "an in-memory writer excludes every other script";
  const char* ok = R"j({"headers":["status"],"rows":[["OK"]]})j";
  ASSERT_EQ(run(":create a {k: Int}"), ok);
  ASSERT_EQ(run(":create b {k: Int}"), ok);
  std::atomic<bool> held_done{false};
  std::string held;
  std::thread holder([&] {
    held = run("%loop\n{?[k] <- [[1]] :put a {k}}\n%end");
    held_done = true;
  });
  const std::uint64_t id = wait_for_running(*db_);
  auto other = std::async(std::launch::async, [&] { return run("?[k] <- [[2]] :put b {k}"); });
  // The bound only turns a hang into a failure; the other writer normally ends at once.
  const bool finished = other.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(finished) << "the writer of b waited for the script holding a";
  EXPECT_FALSE(held_done);
  EXPECT_EQ(run("::kill " + std::to_string(id)),
            R"j({"headers":["status"],"rows":[["KILLING"]]})j");
  holder.join();
  EXPECT_EQ(other.get(), ok);
  EXPECT_EQ(held, R"j({"error":"eval::killed"})j");
  EXPECT_EQ(run("?[k] := *a[k] or *b[k]"), R"j({"headers":["k"],"rows":[[2]]})j");
}

// A script writes two relations at once; readers running meanwhile count the same rows in both.
TEST_P(Db, ReadersNeverSeeHalfAScript) {
  const char* ok = R"j({"headers":["status"],"rows":[["OK"]]})j";
  ASSERT_EQ(run(":create a {k: Int}"), ok);
  ASSERT_EQ(run(":create b {k: Int}"), ok);
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) {
      const std::string rows = "[[" + std::to_string(i) + "], [" + std::to_string(i + 1000) + "]]";
      EXPECT_EQ(run("{?[k] <- " + rows + " :put a {k}}\n{?[k] <- " + rows + " :put b {k}}"), ok);
    }
    writing = false;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      do {
        auto seen = db_->run_script(
            "?[s, count(k)] := *a[k], s = 'a'\n?[s, count(k)] := *b[k], s = 'b'", {}, true);
        ASSERT_TRUE(seen) << seen.error().message();
        if (seen->rows.empty()) continue;
        ASSERT_EQ(seen->rows.size(), 2u);
        EXPECT_EQ(seen->rows[0][1], seen->rows[1][1]);
      } while (writing);
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(run("?[count(k)] := *b[k]"), R"j({"headers":["count(k)"],"rows":[[200]]})j");
}

// Each index kind created by a system operation, searched from a rule body and kept in step by a
// later :put and :rm.
TEST_P(Db, IndexSearchesThroughScripts) {
  const char* ok = R"j({"headers":["status"],"rows":[["OK"]]})j";
  const std::vector<Step> steps = {
      {":create docs {id: Int => text: String, v: <F32; 3>}", ok},
      {"?[id, text, v] <- [[1, 'hello world of search', vec([1.0, 0.0, 0.0])], "
       "[2, 'another text about cats', vec([0.0, 1.0, 0.0])], "
       "[3, 'hello cats', vec([0.9, 0.1, 0.0])]] :put docs {id => text, v}",
       ok},
      {"::fts create docs:fts {extractor: text, tokenizer: Simple, filters: [Lowercase]}", ok},
      {"::hnsw create docs:vec {dim: 3, m: 16, dtype: F32, fields: [v], distance: L2, "
       "ef_construction: 20}",
       ok},
      {"::lsh create docs:lsh {extractor: text, tokenizer: Simple, n_gram: 2, n_perm: 100, "
       "target_threshold: 0.5}",
       ok},
      {"?[id] := ~docs:fts{id | query: 'HELLO', k: 10}",
       R"j({"headers":["id"],"rows":[[1],[3]]})j"},
      // An index made within a longer script is searched in the same transaction.
      {"{::fts create docs:fts2 {extractor: text, tokenizer: Simple}} "
       "{?[id] := ~docs:fts2{id | query: 'cats', k: 10}}",
       R"j({"headers":["id"],"rows":[[2],[3]]})j"},
      {"?[id] := ~docs:vec{id | query: vec([1.0, 0.0, 0.0]), k: 2, ef: 20}",
       R"j({"headers":["id"],"rows":[[1],[3]]})j"},
      {"?[id] := ~docs:lsh{id | query: 'hello world of search', k: 2}",
       R"j({"headers":["id"],"rows":[[1]]})j"},
      {"?[id, text, v] <- [[4, 'hello again', vec([1.0, 0.0, 0.1])]] :put docs {id => text, v}",
       ok},
      {"?[id] := ~docs:vec{id | query: vec([1.0, 0.0, 0.0]), k: 2, ef: 20}",
       R"j({"headers":["id"],"rows":[[1],[4]]})j"},
      {"?[id] <- [[1]] :rm docs {id}", ok},
      // Row 4 was linked to row 1 only: the removal reconnects it.
      {"?[id] := ~docs:vec{id | query: vec([1.0, 0.0, 0.0]), k: 2, ef: 20}",
       R"j({"headers":["id"],"rows":[[3],[4]]})j"},
      {"?[id] := ~docs:fts{id | query: 'hello', k: 10}",
       R"j({"headers":["id"],"rows":[[3],[4]]})j"},
      {"?[id] := ~docs:lsh{id | query: 'hello world of search', k: 2}",
       R"j({"headers":["id"],"rows":[]})j"},
  };
  run_steps(*this, steps, [&](const Step& s) { return run(s.script, s.read_only); });
}

// Vector searches keep what they decode of a graph from one script to the next. After every kind
// of write (new rows, a changed vector, removed rows, a write that fails and is not committed)
// a read-only search must answer exactly what a search inside a writing script answers, which
// reads the stored rows through its own transaction; and the changed rows must show.
TEST_P(Db, VectorSearchesFollowEveryCommittedWrite) {
  const char* ok = R"j({"headers":["status"],"rows":[["OK"]]})j";
  ASSERT_EQ(run(":create pts {id: Int => v: <F32; 2>}"), ok);
  std::string rows = "[";
  for (int i = 0; i < 64; ++i) {
    rows += (i ? ", [" : "[") + std::to_string(i) + ", vec([" + std::to_string(i % 8) + ", " +
            std::to_string(i / 8) + "])]";
  }
  ASSERT_EQ(run("?[id, v] <- " + rows + "] :put pts {id => v}"), ok);
  ASSERT_EQ(run("::hnsw create pts:h {dim: 2, m: 4, dtype: F32, fields: [v], distance: L2, "
                "ef_construction: 16}"),
            ok);
  auto search = [](double x, double y) {
    return "?[id, d] := ~pts:h{id | query: vec([" + std::to_string(x) + ", " + std::to_string(y) +
           "]), k: 4, ef: 16, bind_distance: d}";
  };
  // Inside a script that has written the base relation (removing a row that is not there).
  auto through_write = [&](double x, double y) {
    return run("{?[id] <- [[-1]] :rm pts {id}}\n%return {" + search(x, y) + "}");
  };
  auto check = [&](const char* when) {
    for (const auto& [x, y] : {std::pair{0.2, 0.1}, {3.4, 3.6}, {7.0, 7.0}, {5.5, 0.5}}) {
      const std::string first = run(search(x, y), true), again = run(search(x, y), true);
      EXPECT_EQ(first, again) << when;
      EXPECT_EQ(first, through_write(x, y)) << when;
    }
  };
  check("after the index was built");
  ASSERT_EQ(run("?[id, v] <- [[100, vec([3.4, 3.6])]] :put pts {id => v}"), ok);
  check("after a put");
  EXPECT_EQ(run("?[id] := ~pts:h{id | query: vec([3.4, 3.6]), k: 1, ef: 16}", true),
            R"j({"headers":["id"],"rows":[[100]]})j");
  ASSERT_EQ(run("?[id, v] <- [[100, vec([6.5, 0.5])]] :put pts {id => v}"), ok);
  check("after a changed vector");
  EXPECT_EQ(run("?[id] := ~pts:h{id | query: vec([6.5, 0.5]), k: 1, ef: 16}", true),
            R"j({"headers":["id"],"rows":[[100]]})j");
  ASSERT_EQ(run("?[id] <- [[100], [63], [27]] :rm pts {id}"), ok);
  check("after removals");
  EXPECT_EQ(run("?[id] := ~pts:h{id | query: vec([6.9, 7.0]), k: 1, ef: 16}", true),
            R"j({"headers":["id"],"rows":[[62]]})j");
  // Written, searched within the script, then failed: nothing of it is committed.
  EXPECT_EQ(run("{?[id, v] <- [[200, vec([7.0, 7.0])]] :put pts {id => v}}\n{" + search(7, 7) +
                "}\n{?[x] <- [[1]] :assert none}"),
            R"j({"error":"eval::assert_none_failure"})j");
  check("after a failed write");
  EXPECT_EQ(run("?[id] := ~pts:h{id | query: vec([6.9, 7.0]), k: 1, ef: 16}", true),
            R"j({"headers":["id"],"rows":[[62]]})j");
}

// Store options that check rows, time travel beside an index, and the query values of searches.
TEST_P(Db, ChecksTimeTravelAndSearchArguments) {
  const char* ok = R"j({"headers":["status"],"rows":[["OK"]]})j";
  const std::vector<Step> steps = {
      {":create t {k: Int => v: String}", ok},
      {"?[k, v] <- [[1, 'a']] :put t {k => v}", ok},
      // Absent keys are checked on the key columns alone.
      {"?[k] <- [[2]] :ensure_not t {k}", ok},
      {"?[k] <- [[1]] :ensure_not t {k}", R"j({"error":"transact::assertion_failure"})j"},
      {":create d {k: Int => v: String default 'a'}", ok},
      {"?[k] <- [[1]] :put d {k}", ok},
      {"?[k] <- [[1]] :ensure d {k}", ok},
      {"?[k] <- [[2]] :ensure d {k}", R"j({"error":"transact::assertion_failure"})j"},
      {"{:create _t {k: Int => v: String}}\n{?[k, v] <- [[1, 'a']] :put _t {k => v}}\n"
       "{?[k] <- [[2]] :ensure_not _t {k}}\n{?[k] <- [[1]] :ensure_not _t {k}}",
       R"j({"error":"transact::assertion_failure"})j"},
      // Key 1 holds 'a' from 10 and 'b' from 20: at 25 only key 2 holds 'a', index or not.
      {":create h {k: Int, at: Validity => v: String}", ok},
      {"?[k, at, v] <- [[1, [10, true], 'a'], [1, [20, true], 'b'], [2, [10, true], 'a']] "
       ":put h {k, at => v}",
       ok},
      {"?[k] := *h{k, v: 'a' @ 25}", R"j({"headers":["k"],"rows":[[2]]})j"},
      {"::index create h:by_v {v}", ok},
      {"?[k] := *h{k, v: 'a' @ 25}", R"j({"headers":["k"],"rows":[[2]]})j"},
      {"?[k] := *h{k, v: 'a' @ 15}", R"j({"headers":["k"],"rows":[[1],[2]]})j"},
      {":create docs {id: Int => text: String, v: <F32; 2>}", ok},
      {"?[id, text, v] <- [[1, 'red apple', vec([1.0, 0.0])], [2, 'green pear', vec([0.0, 1.0])], "
       "[3, 'blue sky', vec([1.0, 1.0])]] :put docs {id => text, v}",
       ok},
      {"::fts create docs:fts {extractor: text, tokenizer: Simple, filters: [Lowercase]}", ok},
      {"::hnsw create docs:vec {dim: 2, m: 16, dtype: F32, fields: [v], ef: 20}", ok},
      // A list of strings searches them joined by " OR ".
      {"?[id] := ~docs:fts{id | query: ['apple', 'pear'], k: 10}",
       R"j({"headers":["id"],"rows":[[1],[2]]})j"},
      {"?[id] := ~docs:fts{id | query: ['apple', 3], k: 10}",
       R"j({"error":"Expected string for FTS search, got 3"})j"},
      {"?[id] := ~docs:fts{id | query: 3, k: 10}",
       R"j({"error":"Expected string for FTS search, got 3"})j"},
      {"?[id] := ~docs:vec{id | query: 1, k: 1, ef: 10}",
       R"j({"error":"Expected vector, got 1"})j"},
  };
  run_steps(*this, steps, [&](const Step& s) { return run(s.script, s.read_only); });
  auto failed = db_->run_script("?[k] <- [[1]] :ensure_not t {k}", {}, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message_with_causes(),
            "when executing against relation 't': Assertion failure for [1] of t: key exists in "
            "database");
}

// Rows that a query drops (filters, negated joins, searches that find nothing) still end it at
// its time limit; a script that does not compile never takes a running-query id.
TEST_P(Db, TimeLimitsHoldWhereRowsAreDropped) {
  const char* ok = R"j({"headers":["status"],"rows":[["OK"]]})j";
  ASSERT_EQ(run("?[a] := a in int_range(3000) :create r {a}"), ok);
  ASSERT_EQ(run("?[b] := b in int_range(3000) :create s {b}"), ok);
  ASSERT_EQ(run("?[id, text] <- [[1, 'one']] :create docs {id => text}"), ok);
  ASSERT_EQ(run("::fts create docs:fts {extractor: text, tokenizer: Simple}"), ok);
  const char* killed = R"j({"error":"eval::killed"})j";
  // Each reads 3000^3 rows and drops every one: without a look at the flag it runs for hours.
  for (const char* script : {
           "?[a] := *r[a], *s[b], *s[c], a + b + c < 0 :timeout 0.05",
           "?[a] := *r[a], *s[b], *s[c], d = (a + b + c) * 0, not *s[d] :timeout 0.05",
           "?[a] := *r[a], *s[b], *s[c], ~docs:fts{id | query: 'nothing', k: 1} :timeout 0.05",
       }) {
    EXPECT_EQ(run(script), killed) << script;
  }
  EXPECT_EQ(run("?[x] := y = 1"), R"j({"error":"eval::unbound_symb_in_head"})j");
  std::string answer;
  std::thread query(
      [&] { answer = run("n[x] := x = 0\nn[y] := n[x], y = x + 1\n?[x] := n[x], x < 0"); });
  // Ids count from 0: the three stores, the index creation and the three timed-out queries took
  // 0 to 6, the script that failed to compile none.
  const std::uint64_t id = wait_for_running(*db_);
  EXPECT_EQ(run("::kill " + std::to_string(id), true),
            R"j({"headers":["status"],"rows":[["KILLING"]]})j");
  query.join();
  EXPECT_EQ(id, 7u);
  EXPECT_EQ(answer, killed);
}

// Values nest at most 1023 levels: building a deeper one fails cleanly, and one at the bound can
// be compared, sorted, grouped, shown, turned into text and stored, each without running out of
// stack.
TEST_P(Db, DeepValuesStopAtTheNestingBound) {
  const char* ok = R"j({"headers":["status"],"rows":[["OK"]]})j";
  // r[x, n]: x is 1 wrapped in n lists.
  const std::string wrap =
      "r[x, n] := x = 1, n = 0\nr[y, m] := r[x, n], n < $levels, y = [x], m = n + 1\n";
  auto levels = [](std::int64_t n) { return Params{{"levels", DataValue::from_int(n)}}; };
  const char* too_deep = R"j({"error":"eval::value_too_deep"})j";
  EXPECT_EQ(run(wrap + "?[n] := r[_, n], n == 2000", false, levels(2000)), too_deep);
  ASSERT_EQ(run(":create chain {n: Int, x: Any}"), ok);
  ASSERT_EQ(run(":create valued {k: Int => v: Any}"), ok);
  ASSERT_EQ(run(wrap + "?[n, x] := r[x, n], n > 1000 :put chain {n, x}", false, levels(1023)), ok);
  const std::vector<Step> steps = {
      {"?[n] := deep[x], deep[y], x == y, n = length(to_string(x))",
       R"j({"headers":["n"],"rows":[[2047]]})j"},
      {"?[n] := deep[x], n = length(dump_json(json(x)))", R"j({"headers":["n"],"rows":[[2047]]})j"},
      {"g[x, count(n)] := *chain{n, x}\n?[sum(c)] := g[_, c]",
       R"j({"headers":["sum(c)"],"rows":[[23.0]]})j"},
      {"?[x] := *chain{x} :sort -x :limit 0", R"j({"headers":["x"],"rows":[]})j"},
      {"?[x] := deep[x] :assert none", R"j({"error":"eval::assert_none_failure"})j"},
      // A stored row's own array takes one of the 1023 levels its reader allows.
      {"?[k, v] := deep[v], k = 1 :put valued {k => v}", too_deep},
      {"?[k, v] := *chain{n: 1022, x: v}, k = 1 :put valued {k => v}", ok},
      {"?[n] := deep[x], *valued{v}, x == [v], n = 1", R"j({"headers":["n"],"rows":[[1]]})j"},
      // The rows a trigger is given take no level of their own.
      {"?[x, v] := deep[x], *chain{n: 1022, x: v} :put keyed {x => v}", ok},
      {"?[n] := deep[x], *seen{x, v}, *chain{n: 1022, x: v}, n = 1",
       R"j({"headers":["n"],"rows":[[1]]})j"},
      {"?[x] := deep[x] :rm keyed {x}", ok},
      {"?[x] := *seen{x}", R"j({"headers":["x"],"rows":[]})j"},
  };
  ASSERT_EQ(run(":create keyed {x: Any => v: Any}"), ok);
  ASSERT_EQ(run(":create seen {x: Any => v: Any}"), ok);
  ASSERT_EQ(run("::set_triggers keyed on put { ?[x, v] := _new[x, v] :put seen {x => v} } "
                "on rm { ?[x] := _old[x, _], _new[x] :rm seen {x} }"),
            ok);
  const std::string deep = "deep[x] := *chain{n: 1023, x}\n";
  run_steps(*this, steps, [&](const Step& s) { return run(deep + s.script); });
  auto refused =
      db_->run_script(deep + "?[k, v] := deep[v], k = 1 :put valued {k => v}", {}, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message_with_causes(),
            "when executing against relation 'valued': value nested deeper than 1022 levels cannot "
            "be stored");
  // JSON-lines files nested far deeper than that are refused as well.
  const std::string nested = std::string(50000, '[') + std::string(50000, ']');
  const auto file = std::filesystem::path(std::getenv("HOME")) / "deep.jsonl";
  for (const std::string& line : {"{\"a\": " + nested + "}", nested}) {
    std::ofstream(file) << line << "\n";
    EXPECT_EQ(run("?[a] <~ JsonReader(url: 'file://" + file.string() + "', fields: ['a'])"),
              too_deep);
  }
}

// A script that removes a relation or drops an index and then fails keeps all of it: the
// catalogue entries and every row, so that reads and searches through the index still find the
// earlier rows.
TEST_P(Db, FailedScriptsKeepWhatTheyRemoved) {
  const char* ok = R"j({"headers":["status"],"rows":[["OK"]]})j";
  const char* not_found = R"j({"error":"query::relation_not_found"})j";
  const char* z_rows = R"j({"headers":["k","v"],"rows":[[1,1],[2,2]]})j";
  ASSERT_EQ(run(":create z {k: Int => v: Int}"), ok);
  ASSERT_EQ(run("?[k, v] <- [[1, 1], [2, 2]] :put z {k => v}"), ok);
  ASSERT_EQ(run(":create docs {id: Int => text: String, v: <F32; 2>}"), ok);
  ASSERT_EQ(run("?[id, text, v] <- [[1, 'red apple', vec([1.0, 0.0])], "
                "[2, 'green pear', vec([0.0, 1.0])]] :put docs {id => text, v}"),
            ok);
  for (const char* create :
       {"::index create docs:by_text {text}",
        "::fts create docs:fts {extractor: text, tokenizer: Simple}",
        "::hnsw create docs:vec {dim: 2, m: 16, dtype: F32, fields: [v], ef: 20}",
        "::lsh create docs:lsh {extractor: text, tokenizer: Simple, n_gram: 1, n_perm: 100, "
        "target_threshold: 0.5}"}) {
    ASSERT_EQ(run(create), ok) << create;
  }
  const std::vector<Step> checks = {
      {"?[k, v] := *z{k, v}", z_rows},
      {"?[name] := *z{k: 1}, name = 'z'", R"j({"headers":["name"],"rows":[["z"]]})j"},
      {"?[id] := *docs:by_text{text: 'green pear', id}", R"j({"headers":["id"],"rows":[[2]]})j"},
      {"?[id] := ~docs:fts{id | query: 'apple', k: 10}", R"j({"headers":["id"],"rows":[[1]]})j"},
      {"?[id] := ~docs:vec{id | query: vec([0.0, 1.0]), k: 1, ef: 20}",
       R"j({"headers":["id"],"rows":[[2]]})j"},
      {"?[id] := ~docs:lsh{id | query: 'red apple', k: 1}", R"j({"headers":["id"],"rows":[[1]]})j"},
  };
  for (const char* removal : {"::remove z", "::index drop docs:by_text", "::fts drop docs:fts",
                              "::hnsw drop docs:vec", "::lsh drop docs:lsh"}) {
    SCOPED_TRACE(removal);
    EXPECT_EQ(run("{" + std::string(removal) + "} {?[q] := *nosuch{q}}"), not_found);
    run_steps(*this, checks, [&](const Step& s) { return run(s.script); });
    EXPECT_EQ(run("::indices docs").find("\"rows\":[]"), std::string::npos);
  }
  // A removal that commits still removes everything, and a new relation of the name is empty.
  EXPECT_EQ(run("{::remove z} {:create z {k: Int => v: Int}}"), ok);
  EXPECT_EQ(run("?[k, v] := *z{k, v}"), R"j({"headers":["k","v"],"rows":[]})j");
  if (!rocks()) return;
  reopen();
  EXPECT_EQ(run("?[k, v] := *z{k, v}"), R"j({"headers":["k","v"],"rows":[]})j");
  run_steps(*this, {checks.begin() + 2, checks.end()},
            [&](const Step& s) { return run(s.script); });
}

// A text index whose creation failed, or whose script failed after it, leaves no pipeline
// behind: a later index of the same name with another configuration analyses texts its own
// way, before and after a reopen.
TEST_P(Db, FailedTextIndexCreationsLeaveNoPipeline) {
  const char* ok = R"j({"headers":["status"],"rows":[["OK"]]})j";
  ASSERT_EQ(run(":create d {id: Int => t: Any}"), ok);
  ASSERT_EQ(run("?[id, t] <- [[1, 'Hello World'], [2, 3]] :put d {id => t}"), ok);
  const char* not_found = R"j({"error":"query::relation_not_found"})j";
  // Fails on the row that is not text.
  EXPECT_NE(run("::fts create d:f {extractor: t, tokenizer: Simple, filters: [Lowercase]}"), ok);
  EXPECT_NE(run("::lsh create d:l {extractor: t, tokenizer: Simple, filters: [Lowercase], "
                "n_gram: 1, n_perm: 100, target_threshold: 0.1}"),
            ok);
  ASSERT_EQ(run("?[id, t] <- [[2, 'hello there']] :put d {id => t}"), ok);
  // Made, then rolled back with their script.
  EXPECT_EQ(run("{::fts create d:g {extractor: t, tokenizer: Simple, filters: [Lowercase]}}\n"
                "{?[id] := ~d:g{id | query: 'HELLO', k: 10}}\n{?[q] := *nosuch{q}}"),
            not_found);
  EXPECT_EQ(run("{::lsh create d:m {extractor: t, tokenizer: Simple, filters: [Lowercase], "
                "n_gram: 1, n_perm: 100, target_threshold: 0.1}}\n{?[q] := *nosuch{q}}"),
            not_found);
  for (const char* create : {
           "::fts create d:f {extractor: t, tokenizer: Simple}",
           "::fts create d:g {extractor: t, tokenizer: Simple}",
           "::lsh create d:l {extractor: t, tokenizer: Simple, n_gram: 1, n_perm: 100, "
           "target_threshold: 0.1}",
           "::lsh create d:m {extractor: t, tokenizer: Simple, n_gram: 1, n_perm: 100, "
           "target_threshold: 0.1}",
       }) {
    ASSERT_EQ(run(create), ok) << create;
  }
  const std::vector<Step> checks = {
      {"?[w] := *d:f{word: w}",
       R"j({"headers":["w"],"rows":[["Hello"],["World"],["hello"],["there"]]})j"},
      {"?[w] := *d:g{word: w}",
       R"j({"headers":["w"],"rows":[["Hello"],["World"],["hello"],["there"]]})j"},
      {"?[id] := ~d:f{id | query: 'Hello', k: 10}", R"j({"headers":["id"],"rows":[[1]]})j"},
      {"?[id] := ~d:g{id | query: 'hello', k: 10}", R"j({"headers":["id"],"rows":[[2]]})j"},
      {"?[id] := ~d:l{id | query: 'Hello World', k: 10}", R"j({"headers":["id"],"rows":[[1]]})j"},
      {"?[id] := ~d:m{id | query: 'hello there', k: 10}", R"j({"headers":["id"],"rows":[[2]]})j"},
  };
  run_steps(*this, checks, [&](const Step& s) { return run(s.script); });
  if (!rocks()) return;
  reopen();
  run_steps(*this, checks, [&](const Step& s) { return run(s.script); });
}

// Under AddressSanitizer frames are several times larger, and the stack may not hold such a plan.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLargeFrames = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kLargeFrames = true;
#else
constexpr bool kLargeFrames = false;
#endif
#else
constexpr bool kLargeFrames = false;
#endif

// A rule body becomes a plan one level deeper per atom, which compiling, building the iterators
// and pulling rows walk: a body of ten thousand atoms of each kind answers (under the sanitizer
// it may fail with eval::plan_too_deep instead), and on a thread with a small stack it fails
// with that error rather than overflowing the stack. Bodies that read no stored relation run on
// one engine.
TEST_P(Db, LongRuleBodiesAnswerOrStopCleanly) {
  ASSERT_EQ(run("?[a] <- [[1]] :create st {a}"), R"j({"headers":["status"],"rows":[["OK"]]})j");
  // Ten thousand atoms, the i-th of them atom(i, i - 1).
  auto body = [](const std::function<std::string(std::string, std::string)>& atom) {
    std::string out;
    for (int i = 0; i < 10000; ++i)
      out += (i > 0 ? ", " : "") + atom(std::to_string(i), std::to_string(i - 1));
    return out;
  };
  using Atom = const std::string&;
  const std::string rules = "r[a] := a = 1\ns[a] := a = 2\n";
  const std::string one = R"j({"headers":["a0"],"rows":[[1]]})j";
  struct Case {
    std::string script;
    std::string answer;
    bool stored = false;
  };
  const std::vector<Case> cases = {
      {"?[x9999] := " + body([](Atom i, Atom before) {
         return i == "0" ? "x0 = 1" : "x" + i + " = x" + before + " + 1";
       }),
       R"j({"headers":["x9999"],"rows":[[10000]]})j"},
      {rules + "?[a0] := " + body([](Atom i, Atom) { return "r[a" + i + "]"; }), one},
      {"?[a0] := " + body([](Atom i, Atom) { return "*st[a" + i + "]"; }), one, true},
      // The filter is passed down through every join.
      {rules + "?[a0] := " + body([](Atom i, Atom) { return "r[a" + i + "]"; }) + ", a0 > 0", one},
      {rules + "?[a0] := r[a0], " + body([](Atom, Atom) { return "not s[a0]"; }), one},
  };
  const std::string too_deep = R"j({"error":"eval::plan_too_deep"})j";
  for (const Case& c : cases) {
    if (rocks() && !c.stored) continue;
    const std::string got = run(c.script);
    if (!kLargeFrames || got != too_deep) {
      EXPECT_EQ(got, c.answer) << c.script.substr(0, 60);
    }
    std::string small;
    on_small_stack([&] { small = run(c.script); });
    EXPECT_EQ(small, too_deep) << c.script.substr(0, 60);
  }
}

// Joins whose many probes read a stored relation into memory part by part (keys only, and keys
// with a text value), and a grouped count over a scan: every row as the join defines it, in
// reading and in writing scripts, and on rows written earlier in the same script.
TEST_P(Db, ManyProbesAndGroupsAnswerEveryRow) {
  const std::string ok = R"j({"headers":["status"],"rows":[["OK"]]})j";
  // e: (i, i % 50) for 1500 rows; g: (j % 50, j) for 1000 rows, keys only; f: j => a text.
  auto rows_of = [](int n, const std::function<std::vector<DataValue>(int)>& row) {
    std::vector<DataValue> out;
    for (int i = 0; i < n; ++i) out.push_back(DataValue::list(row(i)));
    return DataValue::list(std::move(out));
  };
  auto text = [](int j) { return "v-é中🙂" + std::to_string(j); };
  ASSERT_EQ(run(":create e {a: Int, b: Int}"), ok);
  ASSERT_EQ(run(":create g {a: Int, b: Int}"), ok);
  ASSERT_EQ(run(":create f {k: Int => v: String}"), ok);
  ASSERT_EQ(
      run("?[a, b] <- $rows :put e {a, b}", false,
          Params{{"rows",
                  rows_of(1500,
                          [](int i) {
                            return std::vector{DataValue::from_int(i), DataValue::from_int(i % 50)};
                          })}}),
      ok);
  ASSERT_EQ(
      run("?[a, b] <- $rows :put g {a, b}", false,
          Params{{"rows",
                  rows_of(1000,
                          [](int j) {
                            return std::vector{DataValue::from_int(j % 50), DataValue::from_int(j)};
                          })}}),
      ok);
  ASSERT_EQ(
      run("?[k, v] <- $rows :put f {k => v}", false,
          Params{{"rows",
                  rows_of(50,
                          [&](int j) {
                            return std::vector{DataValue::from_int(j), DataValue::str(text(j))};
                          })}}),
      ok);
  auto answer = [](std::vector<std::string> headers, const nlohmann::json& rows) {
    return nlohmann::json{{"headers", std::move(headers)}, {"rows", rows}}.dump();
  };
  nlohmann::json keys_only = nlohmann::json::array();
  nlohmann::json with_text = nlohmann::json::array();
  nlohmann::json groups = nlohmann::json::array();
  for (int a = 0; a < 1500; ++a) {
    for (int c = a % 50; c < 1000; c += 50) keys_only.push_back({a, c});
    with_text.push_back({a, text(a % 50)});
  }
  for (int b = 0; b < 50; ++b) groups.push_back({b, 30});
  const std::string keys_join = "?[a, c] := *e[a, b], *g[b, c]";
  const std::string text_join = "?[a, v] := *e[a, b], *f[b, v]";
  const std::string grouped = "?[b, count(a)] := *e[a, b]";
  for (const bool read_only : {true, false}) {
    EXPECT_EQ(run(keys_join, read_only), answer({"a", "c"}, keys_only)) << read_only;
    EXPECT_EQ(run(text_join, read_only), answer({"a", "v"}, with_text)) << read_only;
    EXPECT_EQ(run(grouped, read_only), answer({"b", "count(a)"}, groups)) << read_only;
  }
  // Rows put earlier in the script are read by its later joins: g gains (0, 1000).
  keys_only = nlohmann::json::array();
  for (int a = 0; a < 1500; ++a) {
    for (int c = a % 50; c < 1000; c += 50) keys_only.push_back({a, c});
    if (a % 50 == 0) keys_only.push_back({a, 1000});
  }
  EXPECT_EQ(run("{?[a, b] <- [[0, 1000]] :put g {a, b}}\n%return {" + keys_join + "}"),
            answer({"a", "c"}, keys_only));
}

// Comparisons of a number column with a constant narrow the stored rows read; the answers, their
// order and the errors of filters that fail stay those of reading every row.
TEST_P(Db, RangeFiltersAnswerAsReadingEveryRow) {
  const std::string ok = R"j({"headers":["status"],"rows":[["OK"]]})j";
  auto text = [](int a) { return "é中🙂" + std::to_string(a); };
  std::vector<DataValue> n_rows, m_rows;
  for (int a = 0; a < 200; ++a)
    n_rows.push_back(DataValue::list(
        {DataValue::from_int(a), DataValue::from_int(a % 7), DataValue::str(text(a))}));
  for (int b = 0; b < 7; ++b)
    for (int k = 0; k < 10; ++k)
      m_rows.push_back(
          DataValue::list({DataValue::from_int(b), DataValue::from_float(b + k * 0.5)}));
  ASSERT_EQ(run("?[a, b, t] <- $rows :create n {a: Int, b: Int => t: String}", false,
                Params{{"rows", DataValue::list(std::move(n_rows))}}),
            ok);
  ASSERT_EQ(run("?[b, c] <- $rows :create m {b: Int, c: Float}", false,
                Params{{"rows", DataValue::list(std::move(m_rows))}}),
            ok);
  ASSERT_EQ(run("?[k, v] <- [[1, 1], [2, 2], ['x', 3]] :create w {k: Any => v: Int}"), ok);
  ASSERT_EQ(run("?[k, v] <- [[null, 1], [2, 2]] :create z {k: Int? => v: Int}"), ok);
  auto answer = [](std::vector<std::string> headers, const nlohmann::json& rows) {
    return nlohmann::json{{"headers", std::move(headers)}, {"rows", rows}}.dump();
  };
  auto texts = [&](int from, int to) {
    nlohmann::json rows = nlohmann::json::array();
    for (int a = from; a < to; ++a) rows.push_back({a, text(a)});
    return answer({"a", "t"}, rows);
  };
  nlohmann::json probed = nlohmann::json::array();
  for (int a = 0; a < 30; ++a)
    for (int k = 0; k < 10 && a % 7 + k * 0.5 <= 3.0; ++k) probed.push_back({a, a % 7 + k * 0.5});
  struct Case {
    std::string script, expected;
  };
  const std::vector<Case> cases = {
      {"?[a, t] := *n[a, b, t], a >= 10, a < 20", texts(10, 20)},
      {"?[a, t] := *n[a, b, t], 15.5 > a, a > 12.5", texts(13, 16)},
      {"?[a, t] := *n[a, b, t], a <= 2.0, t != 'x'", texts(0, 3)},
      {"?[a, t] := *n[a, b, t], a > 5, a < 3", texts(0, 0)},
      {"?[a, t] := *n[a, b, t], a > 198", texts(199, 200)},
      {"?[a, c] := *n[a, b, _], a < 30, *m[b, c], c <= 3.0", answer({"a", "c"}, probed)},
      {"?[count(a)] := *n[a, b, _], *m[b, c], a < 3",
       answer({"count(a)"}, nlohmann::json::array({nlohmann::json::array({30})}))},
  };
  for (const bool read_only : {true, false})
    for (const Case& c : cases) EXPECT_EQ(run(c.script, read_only), c.expected) << c.script;
  // A filter that fails on a row outside the range still fails: the column may hold a text or
  // a null, or a filter before the comparison is evaluated on every row.
  const std::string any_fails = run("?[k] := *w[k, v], k < 3", true);
  const std::string null_fails = run("?[k] := *z[k, v], k > 1", true);
  const std::string first_fails = run("?[a] := *n[a, _, t], to_int(t) > 0, a < 3", true);
  for (const std::string& out : {any_fails, null_fails, first_fails})
    EXPECT_NE(out.find("\"error\""), std::string::npos) << out;
  // Rows put earlier in the script are read by its later bounded reads.
  EXPECT_EQ(run("{?[a, b, t] <- [[-5, 1, 'é']] :put n {a, b => t}}\n"
                "%return {?[a, t] := *n[a, b, t], a < 1}"),
            answer({"a", "t"}, nlohmann::json::array({{-5, "é"}, {0, text(0)}})));
}

// A relation probed more than a few times but far larger than its probes is read into memory
// in part: probes below the rows read, past them and between them all answer every row.
TEST_P(Db, PartlyReadRelationsAnswerEveryProbe) {
  const std::string ok = R"j({"headers":["status"],"rows":[["OK"]]})j";
  auto text = [](int i) { return "ü漢👍" + std::to_string(i); };
  std::vector<DataValue> big, probes;
  for (int i = 0; i < 6000; ++i)
    big.push_back(DataValue::list(
        {DataValue::from_int(i / 3), DataValue::from_int(i % 3), DataValue::str(text(i))}));
  // Probe keys in a scrambled order over the whole key range, some without rows, some twice.
  std::vector<int> keys;
  for (int j = 0; j < 300; ++j) keys.push_back((j * 7919) % 2300);
  for (int j = 0; j < 300; ++j)
    probes.push_back(DataValue::list({DataValue::from_int(j), DataValue::from_int(keys[j])}));
  ASSERT_EQ(run("?[a, b, t] <- $rows :create big {a: Int, b: Int => t: String}", false,
                Params{{"rows", DataValue::list(std::move(big))}}),
            ok);
  ASSERT_EQ(run("?[j, k] <- $rows :create p {j: Int => k: Int}", false,
                Params{{"rows", DataValue::list(std::move(probes))}}),
            ok);
  nlohmann::json rows = nlohmann::json::array();
  for (int j = 0; j < 300; ++j)
    for (int b = 0; b < 3 && keys[j] < 2000; ++b) rows.push_back({j, b, text(keys[j] * 3 + b)});
  const std::string want = nlohmann::json{{"headers", {"j", "b", "t"}}, {"rows", rows}}.dump();
  for (const bool read_only : {true, false})
    EXPECT_EQ(run("?[j, b, t] := *p[j, k], *big[k, b, t]", read_only), want) << read_only;
}

// A join reads its first left rows ahead and tells the relation it probes of them, which may
// then read that relation whole first: its answers stay those of each probe alone, for fewer
// probes than are planned, for probes that leave it to seek, for probes that have it read
// whole, over keys of mixed types (numbers, Chinese and emoji texts), in a reading and a writing
// script, before and after a compaction. An error met while reading ahead is raised only where
// the rows reach it: a limit reached first answers.
TEST_P(Db, ProbesReadAheadAnswerAsEachProbeAlone) {
  const std::string ok = R"j({"headers":["status"],"rows":[["OK"]]})j";
  constexpr int kKeys = 12000;
  auto key = [](int n) {
    if (n % 3 == 0) return DataValue::from_int(n);
    if (n % 3 == 1) return DataValue::from_float(n + 0.5);
    return DataValue::str(fmt::format("键🙂{:06}", n));
  };
  auto text = [](int n, int i) { return "ü漢👍" + std::to_string(n * 2 + i); };
  std::vector<DataValue> big;
  for (int n = 0; n < kKeys; ++n)
    for (int i = 0; i < 2; ++i)
      big.push_back(DataValue::list({key(n), DataValue::from_int(i), DataValue::str(text(n, i))}));
  ASSERT_EQ(run("?[k, i, t] <- $rows :create big {k: Any, i: Int => t: String}", false,
                Params{{"rows", DataValue::list(std::move(big))}}),
            ok);
  // Probe keys scrambled over the whole key range and past it, some twice, one of a type no
  // row holds.
  auto probe_key = [](int j) { return (j * 7919) % (kKeys + 500); };
  struct Probes {
    const char* name;
    int count;
  };
  const std::vector<Probes> sets = {{"few", 300}, {"some", 600}, {"many", 5000}};
  std::map<std::string, std::string> want;
  std::size_t many_rows = 0;
  for (const Probes& set : sets) {
    std::vector<DataValue> probes;
    nlohmann::json rows = nlohmann::json::array();
    for (int j = 0; j < set.count; ++j) {
      const int n = probe_key(j);
      probes.push_back(
          DataValue::list({DataValue::from_int(j), j == 7 ? DataValue::boolean(true) : key(n)}));
      for (int i = 0; i < 2 && n < kKeys && j != 7; ++i) rows.push_back({j, i, text(n, i)});
    }
    ASSERT_EQ(run(fmt::format("?[j, k] <- $rows :create {} {{j: Int => k: Any}}", set.name), false,
                  Params{{"rows", DataValue::list(std::move(probes))}}),
              ok);
    if (set.count == sets.back().count) many_rows = rows.size();
    want[set.name] = nlohmann::json{{"headers", {"j", "i", "t"}}, {"rows", rows}}.dump();
  }
  auto check_all = [&](const char* state) {
    for (const bool read_only : {true, false})
      for (const Probes& set : sets)
        EXPECT_EQ(run(fmt::format("?[j, i, t] := *{}[j, k], *big[k, i, t]", set.name), read_only),
                  want[set.name])
            << state << ": " << set.name << " " << read_only;
  };
  check_all("as put");
  ASSERT_EQ(run("::compact"), ok);
  check_all("compacted");
  // Rows put earlier in the script are among those read whole.
  const std::string with_put =
      nlohmann::json{{"headers", {"count(j)"}}, {"rows", {{many_rows + 1}}}}.dump();
  EXPECT_EQ(run("{?[k, i, t] <- [[true, 5, 'é']] :put big {k, i => t}}\n"
                "%return {?[count(j)] := *many[j, k], *big[k, i, t]}"),
            with_put);
  // The last left row fails: the rows before it reach a limit first, or the join fails there.
  std::vector<DataValue> failing;
  for (int j = 0; j < 1000; ++j)
    failing.push_back(DataValue::list(
        {DataValue::from_int(j), j == 999 ? DataValue::str("x") : DataValue::from_int(3 * j)}));
  ASSERT_EQ(run("?[j, k] <- $rows :create bad {j: Int => k: Any}", false,
                Params{{"rows", DataValue::list(std::move(failing))}}),
            ok);
  const std::string join = "?[j, i, t] := *bad[j, k], m = to_int(k), *big[m, i, t]";
  const std::string limited =
      nlohmann::json{{"headers", {"j", "i", "t"}},
                     {"rows", {{0, 0, text(0, 0)}, {0, 1, text(0, 1)}, {1, 0, text(3, 0)}}}}
          .dump();
  EXPECT_EQ(run(join + " :limit 3", true), limited);
  EXPECT_NE(run(join, true).find("\"error\""), std::string::npos);
}

// Groups come out in row order whether the rows read meet them in key order or not, and
// whichever column the aggregation stands in.
TEST_P(Db, GroupsAnswerInRowOrder) {
  const std::string ok = R"j({"headers":["status"],"rows":[["OK"]]})j";
  std::vector<DataValue> rows;
  for (int a = 0; a < 200; ++a)
    rows.push_back(DataValue::list({DataValue::from_int(a), DataValue::from_int(a % 7),
                                    DataValue::str("é中🙂" + std::to_string(a % 3))}));
  ASSERT_EQ(run("?[a, b, t] <- $rows :create n {a: Int, b: Int => t: String}", false,
                Params{{"rows", DataValue::list(std::move(rows))}}),
            ok);
  auto answer = [](std::vector<std::string> headers, const nlohmann::json& rows) {
    return nlohmann::json{{"headers", std::move(headers)}, {"rows", rows}}.dump();
  };
  nlohmann::json by_b = nlohmann::json::array();
  nlohmann::json count_first = nlohmann::json::array();
  for (int b = 0; b < 7; ++b) by_b.push_back({b, b < 4 ? 29 : 28});
  for (int b = 4; b < 7; ++b) count_first.push_back({28, b});
  for (int b = 0; b < 4; ++b) count_first.push_back({29, b});
  nlohmann::json by_text = nlohmann::json::array();
  for (int m = 0; m < 3; ++m) by_text.push_back({"é中🙂" + std::to_string(m), m < 2 ? 67 : 66});
  nlohmann::json tens = nlohmann::json::array();
  for (int d = 0; d < 20; ++d) tens.push_back({d, 180 + d});
  nlohmann::json each_once = nlohmann::json::array();
  for (int a = 0; a < 200; ++a) each_once.push_back({a, 1});
  const nlohmann::json first_three = {{0, 1}, {1, 1}, {2, 1}};
  std::vector<DataValue> big_rows;
  for (int a = 0; a < 6000; ++a) big_rows.push_back(DataValue::list({DataValue::from_int(a)}));
  ASSERT_EQ(run("?[a] <- $rows :create big {a: Int}", false,
                Params{{"rows", DataValue::list(std::move(big_rows))}}),
            ok);
  nlohmann::json spread = nlohmann::json::array();
  for (int g = 0; g < 3000; ++g) spread.push_back({g, 2});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"?[b, count(a)] := *n[a, b, _]", answer({"b", "count(a)"}, by_b)},
      {"?[count(a), b] := *n[a, b, _]", answer({"count(a)", "b"}, count_first)},
      {"?[t, count(a)] := *n[a, _, t]", answer({"t", "count(a)"}, by_text)},
      {"?[d, max(a)] := *n[a, _, _], d = a % 20", answer({"d", "max(a)"}, tens)},
      // Groups in key order, then a second rule's that come before them.
      {"?[a, count(t)] := *n[a, _, t], a >= 100\n?[a, count(t)] := *n[a, _, t], a < 100",
       answer({"a", "count(t)"}, each_once)},
      {"?[a, count(t)] := *n[a, _, t] :limit 3", answer({"a", "count(t)"}, first_three)},
      {"?[count(a)] := *n[a, _, _], a > 500", answer({"count(a)"}, {{0}})},
      // Keys of several kinds, out of order: an Int and a Float of one value are two groups,
      // and so are -0.0 and 0.0; null comes first.
      {"?[g, count(a)] := *n[a, _, _], a % 2 == 0, g = a % 4\n"
       "?[g, count(a)] := *n[a, _, _], a % 2 == 1, g = to_float(a % 4)\n"
       "?[g, count(a)] := *n[a, _, _], a % 10 == 0, g = null\n"
       "?[g, count(a)] := *n[a, _, _], a % 10 == 1, g = -0.0\n"
       "?[g, count(a)] := *n[a, _, _], a % 10 == 2, g = 0.0\n"
       "?[g, count(a)] := *n[a, _, _], a % 10 == 3, g = 2.0",
       answer({"g", "count(a)"}, {{nullptr, 20},
                                  {-0.0, 20},
                                  {0, 50},
                                  {0.0, 20},
                                  {1.0, 50},
                                  {2, 50},
                                  {2.0, 20},
                                  {3.0, 50}})},
      // Thousands of groups, each row's far from the last one's.
      {"?[g, count(a)] := *big[a], g = (a * 7) % 3000", answer({"g", "count(a)"}, spread)},
      {"?[g, count(a)] := *big[a], g = (a * 7) % 3000 :limit 3",
       answer({"g", "count(a)"}, {{0, 2}, {1, 2}, {2, 2}})},
  };
  for (const bool read_only : {true, false})
    for (const auto& [script, want] : cases) EXPECT_EQ(run(script, read_only), want) << script;
}

// Joins, probes and groups read the same rows, texts longer than a short string whole, in a
// reading and a writing script, from rows just put, from a compacted store and after a reopen
// (RocksDB).
TEST_P(Db, JoinsAnswerAlikeFromEveryStateOfTheStore) {
  const std::string ok = R"j({"headers":["status"],"rows":[["OK"]]})j";
  auto text = [](int i) {
    return "ä中文🙂 long enough to leave a short string " + std::to_string(i);
  };
  std::vector<DataValue> e_rows, f_rows;
  for (int i = 0; i < 3000; ++i)
    e_rows.push_back(DataValue::list({DataValue::from_int(i % 500), DataValue::from_int(i)}));
  for (int j = 0; j < 3000; ++j)
    f_rows.push_back(DataValue::list({DataValue::from_int(j), DataValue::str(text(j))}));
  ASSERT_EQ(run("?[a, b] <- $rows :create e {a: Int, b: Int}", false,
                Params{{"rows", DataValue::list(std::move(e_rows))}}),
            ok);
  ASSERT_EQ(run("?[k, v] <- $rows :create f {k: Int => v: String}", false,
                Params{{"rows", DataValue::list(std::move(f_rows))}}),
            ok);
  auto answer = [](std::vector<std::string> headers, const nlohmann::json& rows) {
    return nlohmann::json{{"headers", std::move(headers)}, {"rows", rows}}.dump();
  };
  nlohmann::json joined = nlohmann::json::array();
  nlohmann::json probed = nlohmann::json::array();
  nlohmann::json groups = nlohmann::json::array();
  for (int a = 0; a < 500; ++a) {
    for (int b = a; b < 3000; b += 500) joined.push_back({a, b, text(b)});
    groups.push_back({a, 6});
  }
  for (int b = 7; b < 3000; b += 500) probed.push_back({b, text(b)});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"?[a, b, v] := *e[a, b], *f[b, v]", answer({"a", "b", "v"}, joined)},
      {"?[b, v] := *e[7, b], *f[b, v]", answer({"b", "v"}, probed)},
      {"?[a, count(b)] := *e[a, b]", answer({"a", "count(b)"}, groups)},
  };
  auto check_all = [&](const char* state) {
    for (const bool read_only : {true, false})
      for (const auto& [script, want] : cases)
        EXPECT_EQ(run(script, read_only), want) << state << ": " << script;
  };
  check_all("as put");
  ASSERT_EQ(run("::compact"), ok);
  check_all("compacted");
  if (rocks()) {  // an in-memory store goes with its instance
    reopen();
    check_all("reopened");
  }
  // Rows put earlier in the script are read by its join, beside those of the store.
  joined.push_back({500, 7, text(7)});
  EXPECT_EQ(run("{?[a, b] <- [[500, 7]] :put e {a, b}}\n%return {" + cases[0].first + "}"),
            answer({"a", "b", "v"}, joined));
}

// The nodes reached from `from` in one or more steps of `edges`, avoiding `avoid`.
template <class Node>
std::set<Node> reached(const std::multimap<Node, Node>& edges, const Node& from,
                       const std::set<Node>& avoid = {}) {
  std::set<Node> seen;
  std::vector<Node> todo{from};
  while (!todo.empty()) {
    const Node at = todo.back();
    todo.pop_back();
    for (auto [it, end] = edges.equal_range(at); it != end; ++it)
      if (!avoid.contains(it->second) && seen.insert(it->second).second) todo.push_back(it->second);
  }
  return seen;
}

// Closures that derive a row or two per epoch reuse their iterators from epoch to epoch; each
// answer is checked against a search done here: a chain, a cycle, a tree of Chinese and emoji
// names, a limit reached inside the recursion, a negation after a recursive stratum, two
// recursive strata over one relation, and edges put earlier in the same script.
TEST_P(Db, ClosuresAgreeWithASearchEpochByEpoch) {
  const auto name = [](int i) { return "节点" + std::to_string(i) + (i % 3 == 0 ? "🌲" : ""); };
  std::multimap<std::string, std::string> edges;
  for (int i = 0; i < 300; ++i) edges.emplace(name(i), name(i + 1));                    // a chain
  for (int i = 0; i < 10; ++i) edges.emplace(name(400 + i), name(400 + (i + 1) % 10));  // a cycle
  for (int k = 1; k <= 100; ++k) edges.emplace(name(1000 + (k - 1) / 2), name(1000 + k));  // a tree
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& [a, b] : edges) rows.push_back({a, b});
  ASSERT_EQ(run("?[a, b] <- " + rows.dump() + " :create g {a: String, b: String}"),
            R"j({"headers":["status"],"rows":[["OK"]]})j");
  // The nodes reached from `from` in one or more steps, avoiding `avoid`, in the result's order.
  const auto reach = [&](const std::string& from, const std::set<std::string>& avoid = {}) {
    return reached(edges, from, avoid);
  };
  const auto answer = [](const auto& nodes, std::size_t limit = SIZE_MAX) {
    nlohmann::json out = nlohmann::json::array();
    for (const std::string& n : nodes)
      if (out.size() < limit) out.push_back({n});
    return nlohmann::json{{"headers", {"c"}}, {"rows", out}}.dump();
  };
  const auto params = [](const std::string& s, const std::string& t) {
    return Params{{"s", DataValue::str(s)}, {"t", DataValue::str(t)}};
  };
  const std::string closure = "r[b] := *g[$s, b]\nr[c] := r[b], *g[b, c]\n";
  for (const int from : {0, 150, 403, 1000, 1001}) {
    SCOPED_TRACE(from);
    EXPECT_EQ(run(closure + "?[c] := r[c]", true, params(name(from), "")),
              answer(reach(name(from))));
    // The sources that the closure does not reach: a negation of the recursive stratum.
    std::set<std::string> unreached;
    const auto reached = reach(name(from));
    for (const auto& [a, _] : edges)
      if (!reached.contains(a)) unreached.insert(a);
    EXPECT_EQ(run(closure + "?[c] := *g[c, _], not r[c]", true, params(name(from), "")),
              answer(unreached));
  }
  // A limit stops the entry, evaluated beside the closure, in the epoch of its fifth row.
  std::set<std::string> first;
  for (int i = 1; i <= 5; ++i) first.insert(name(i));
  EXPECT_EQ(run(closure + "?[c] := r[c]\n:limit 5", true, params(name(0), "")), answer(first));
  // A second recursive stratum over the same relation, kept out of the first one's nodes.
  EXPECT_EQ(
      run(closure + "q[b] := *g[$t, b], not r[b]\nq[c] := q[b], *g[b, c], not r[c]\n?[c] := q[c]",
          true, params(name(200), name(0))),
      answer(reach(name(0), reach(name(200)))));
  // Edges put earlier in the same script join the chain to the cycle.
  edges.emplace(name(300), name(405));
  EXPECT_EQ(run("{?[a, b] <- [[$t, '" + name(405) + "']] :put g {a, b}}\n%return {" + closure +
                    "?[c] := r[c]}",
                false, params(name(0), name(300))),
            answer(reach(name(0))));
  EXPECT_EQ(run(closure + "?[c] := r[c]", true, params(name(0), "")), answer(reach(name(0))));

  // Integer nodes, whose probes come in key order or against it, over a relation that the
  // closure reads into memory: a long chain, a chain walked from high keys down, a tree with
  // two edges under each inner node and leaves without any, and a cycle; checked as put, with
  // edges put earlier in the same script, and compacted.
  std::multimap<std::int64_t, std::int64_t> ints;
  for (std::int64_t i = 0; i < 3000; ++i) ints.emplace(i, i + 1);
  for (std::int64_t i = 6000; i > 5000; --i) ints.emplace(i, i - 1);
  for (std::int64_t k = 1; k <= 700; ++k) ints.emplace(10000 + (k - 1) / 2, 10000 + k);
  for (std::int64_t i = 0; i < 10; ++i) ints.emplace(20000 + i, 20000 + (i + 1) % 10);
  nlohmann::json int_rows = nlohmann::json::array();
  for (const auto& [a, b] : ints) int_rows.push_back({a, b});
  ASSERT_EQ(run("?[a, b] <- " + int_rows.dump() + " :create n {a: Int, b: Int}"),
            R"j({"headers":["status"],"rows":[["OK"]]})j");
  const auto int_answer = [&](std::int64_t from) {
    nlohmann::json out = nlohmann::json::array();
    for (const std::int64_t n : reached(ints, from)) out.push_back({n});
    return nlohmann::json{{"headers", {"c"}}, {"rows", out}}.dump();
  };
  const std::string int_closure = "r[b] := *n[$s, b]\nr[c] := r[b], *n[b, c]\n?[c] := r[c]";
  const auto from = [](std::int64_t s) { return Params{{"s", DataValue::from_int(s)}}; };
  const auto check_ints = [&](const char* state) {
    for (const std::int64_t s : {0, 1500, 2999, 6000, 10000, 10001, 20003})
      EXPECT_EQ(run(int_closure, true, from(s)), int_answer(s)) << state << ": from " << s;
  };
  check_ints("as put");
  // The chain's end joined to the falling chain and the tree, by edges of the same script.
  ints.emplace(3000, 6000);
  ints.emplace(5001, 10000);
  EXPECT_EQ(
      run("{?[a, b] <- [[3000, 6000], [5001, 10000]] :put n {a, b}}\n%return {" + int_closure + "}",
          false, from(0)),
      int_answer(0));
  ASSERT_EQ(run("::compact"), R"j({"headers":["status"],"rows":[["OK"]]})j");
  check_ints("compacted");
}

// Read-only scripts may read whole relations from copies kept between them; after every kind of
// change they answer as the same scripts do on the database opened afresh.
TEST_P(Db, ReadOnlyScriptsSeeEveryChange) {
  if (!rocks()) GTEST_SKIP() << "compared with the database reopened, which memory does not keep";
  const std::string ok = R"j({"headers":["status"],"rows":[["OK"]]})j";
  std::vector<DataValue> rows;
  for (int a = 0; a < 3000; ++a)
    rows.push_back(DataValue::list({DataValue::from_int(a), DataValue::from_int((a * 7) % 3000),
                                    DataValue::str("é中🙂" + std::to_string(a % 5))}));
  ASSERT_EQ(run("?[a, b, t] <- $rows :create r {a: Int, b: Int => t: String}", false,
                Params{{"rows", DataValue::list(std::move(rows))}}),
            ok);
  ASSERT_EQ(run("?[a, b] := *r[a, b, _], a < 500 :create s {a: Int => b: Int}"), ok);
  const std::vector<std::string> reads = {
      "?[a, b, t] := *r[a, b, t]",
      "?[t, count(a)] := *r[a, b, t]",
      "?[a, c] := *r[a, b, _], *s[b, c]",
      "?[a, t] := *r[a, 7, t]",
      "?[a, b] := *s[a, b], a > 100, a < 120",
      "?[count(a)] := *r[a, b, _], *r[b, c, _], *s[c, _]",
  };
  const auto answers = [&] {
    std::vector<std::string> out;
    for (int i = 0; i < 2; ++i)
      for (const std::string& script : reads) out.push_back(run(script, true));
    return out;
  };
  // Every answer read twice, before a reopen (from the copies) and after it (afresh).
  const auto check = [&](const std::string& state) {
    const std::vector<std::string> kept = answers();
    reopen();
    EXPECT_EQ(kept, answers()) << state;
  };
  check("as made");
  const std::vector<std::string> changes = {
      "?[a, b, t] <- [[1, 2, '改'], [5000, 1, '🆕']] :put r {a, b => t}",
      "?[a, b] <- [[1, 2]] :rm r {a, b}",
      "?[a, b] <- [[7, 9]] :put s {a => b}",
      "::index create r:by_t {t, a, b}",
      "{?[a, b] <- [[9, 9]] :put s {a => b}} {?[x] <- [[1]] :create s {x}}",
      "?[a, b] := *s[a, b], a < 50 :replace s {a: Int => b: Int}",
      "::remove s",
      "?[a, b] <- [[3, 4], [4, 5]] :create s {a: Int => b: Int}",
  };
  for (const std::string& change : changes) {
    run(change);
    check(change);
  }
}

// Writers of `src` whose triggers write `t` (HNSW indexed) and `d` (text indexed) run beside
// direct writers of `t` and a text index creation on `d`: every write answers OK, every row of
// `t` is reached by an exhaustive search as by a fresh index, and the index made while the
// writers ran finds what one made after them finds.
TEST_P(Db, TriggerTargetsAreLockedLikeTheScriptsOwn) {
  const char* ok = R"j({"headers":["status"],"rows":[["OK"]]})j";
  for (const char* setup : {
           ":create src {k: Int => v: <F32; 2>}",
           ":create t {k: Int => v: <F32; 2>}",
           ":create d {k: Int => text: String}",
           "::hnsw create t:h {dim: 2, m: 8, dtype: F32, fields: [v], distance: L2, "
           "ef_construction: 20}",
           "::set_triggers src on put { ?[k, v] := _new[k, v] :put t {k => v} } "
           "on put { ?[k, text] := _new[k, _], text = concat('w', to_string(k % 7), ' 字', "
           "to_string(k % 3)) :put d {k => text} } "
           "on rm { ?[k] := _old[k, _] :rm t {k} }",
       }) {
    ASSERT_EQ(run(setup), ok) << setup;
  }
  auto vec_of = [](int k) {
    return "vec([" + std::to_string(k % 97 / 97.0) + ", " + std::to_string(k * 31 % 89 / 89.0) +
           "])";
  };
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 40; ++i) {
        const int k = w * 1000 + i;
        EXPECT_EQ(
            run("?[k, v] <- [[" + std::to_string(k) + ", " + vec_of(k) + "]] :put src {k => v}"),
            ok);
        if (i % 4 == 3) {
          EXPECT_EQ(run("?[k] <- [[" + std::to_string(k - 2) + "]] :rm src {k}"), ok);
        }
      }
    });
  }
  writers.emplace_back([&] {
    for (int k = 5000; k < 5040; ++k) {
      EXPECT_EQ(run("?[k, v] <- [[" + std::to_string(k) + ", " + vec_of(k) + "]] :put t {k => v}"),
                ok);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(run("::fts create d:f2 {extractor: text, tokenizer: Simple}"), ok);
  for (auto& w : writers) w.join();
  const std::string rows = R"j({"headers":["count(k)"],"rows":[[130]]})j";
  EXPECT_EQ(run("?[count(k)] := *t[k, _]"), rows);
  const char* near = "?[count(k)] := ~t:h{k | query: vec([0.5, 0.5]), k: 100000, ef: 3000}";
  EXPECT_EQ(run(near), rows);
  EXPECT_EQ(run("::hnsw create t:fresh {dim: 2, m: 8, dtype: F32, fields: [v], distance: L2, "
                "ef_construction: 20}"),
            ok);
  EXPECT_EQ(run("?[count(k)] := ~t:fresh{k | query: vec([0.5, 0.5]), k: 100000, ef: 3000}"), rows);
  EXPECT_EQ(run("::fts create d:f3 {extractor: text, tokenizer: Simple}"), ok);
  for (const char* word : {"w0", "w3", "w6", "字1", "字2"}) {
    const std::string q = std::string("{k | query: '") + word + "', k: 1000}";
    EXPECT_EQ(run("?[k] := ~d:f2" + q), run("?[k] := ~d:f3" + q)) << word;
  }
  if (!rocks()) return;
  reopen();
  EXPECT_EQ(run(near), rows);
}

// "::running" and "::kill" sent as writing scripts answer while a writer runs, on both engines;
// a kill ends a write at once even while catalogue changes commit beside it, and nothing of it
// is committed. A sleep ends at the time limit.
TEST_P(Db, KillsAndTimeLimitsEndWritesWhateverTheCatalogueDoes) {
  const char* ok = R"j({"headers":["status"],"rows":[["OK"]]})j";
  const char* killed = R"j({"error":"eval::killed"})j";
  ASSERT_EQ(run(":create a {k: Int}"), ok);
  EXPECT_EQ(run("?[x] <- [[1]] :sleep 30 :timeout 0.1"), killed);
  std::string held;
  std::thread holder([&] { held = run("?[k] := k in int_range(1000000) :put a {k}"); });
  const std::uint64_t id = wait_for_running(*db_);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      run(":create u {k: Int}");
      run("::remove u");
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // The list is asked for before the kill: once killed, the writer may end before a list
  // sent beside the kill is made. The bounds only turn a hang into a failure; both normally
  // answer at once.
  auto listed = std::async(std::launch::async, [&] { return run("::running"); });
  ASSERT_EQ(listed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_NE(listed.get().find("[[" + std::to_string(id) + ","), std::string::npos);
  auto kill = std::async(std::launch::async, [&] { return run("::kill " + std::to_string(id)); });
  ASSERT_EQ(kill.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(kill.get(), R"j({"headers":["status"],"rows":[["KILLING"]]})j");
  holder.join();
  stop = true;
  churn.join();
  EXPECT_EQ(held, killed);
  EXPECT_EQ(run("?[count(k)] := *a[k]"), R"j({"headers":["count(k)"],"rows":[[0]]})j");
}

// An index creation is listed by "::running" as a query is, and a kill ends it without its
// index.
TEST_P(Db, IndexCreationsCanBeListedAndKilled) {
  if (rocks()) GTEST_SKIP() << "the same path as the in-memory engine's, with slower writes";
  const char* ok = R"j({"headers":["status"],"rows":[["OK"]]})j";
  ASSERT_EQ(run("?[k, t] := k in int_range(300000), t = concat('词 é ', to_string(k % 977), ' ', "
                "to_string(k)) :create d {k => t}"),
            ok);
  std::string created;
  std::thread creator([&] { created = run("::fts create d:f {extractor: t, tokenizer: Simple}"); });
  const std::uint64_t id = wait_for_running(*db_);
  const std::string killing = run("::kill " + std::to_string(id));
  creator.join();
  // Rarely the creation ends before the kill reaches it; then it has the index whole.
  if (killing == R"j({"headers":["status"],"rows":[["KILLING"]]})j" && created != ok) {
    EXPECT_EQ(created, R"j({"error":"eval::killed"})j");
    EXPECT_EQ(run("::indices d"),
              R"j({"headers":["name","type","relations","config"],"rows":[]})j");
  }
}

// Catalogue changes of other relations, committing all the time, send no writer back: each
// finishes, once, with all of its rows; a change of the relation it writes still may.
TEST_P(Db, WritersFinishBesideChangesOfOtherRelations) {
  const char* ok = R"j({"headers":["status"],"rows":[["OK"]]})j";
  ASSERT_EQ(run(":create a {k: Int => v: String}"), ok);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      run(":create u {k: Int}");
      run("::index create u:i {k}");
      run("{::index drop u:i} {::remove u}");
    }
  });
  for (int round = 0; round < 4; ++round) {
    EXPECT_EQ(run("?[k, v] := k in int_range(" + std::to_string(round * 20000) + ", " +
                  std::to_string(round * 20000 + 20000) + "), v = 'é🙂' :put a {k => v}"),
              ok);
  }
  stop = true;
  churn.join();
  EXPECT_EQ(run("?[count(k)] := *a[k, 'é🙂']"),
            R"j({"headers":["count(k)"],"rows":[[80000]]})j");
}

INSTANTIATE_TEST_SUITE_P(Engines, Db, ::testing::Values("mem", "rocksdb"));

}  // namespace
}  // namespace drelm
