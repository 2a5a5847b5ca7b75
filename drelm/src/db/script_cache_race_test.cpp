// Kept plans beside catalogue changes that commit while they start: a run whose plan was taken
// before a change and whose transaction opens after it answers from the new catalogue, on both
// engines; many threads of kept texts beside a writer that replaces, removes and makes again
// a relation and sets its triggers see only states of a serial order and lose no put; and kept
// puts of the same keys beside each other keep their relation's index whole.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/test_dir.hpp"
#include "data/json.hpp"
#include "db/database.hpp"
#include "db/script_cache.hpp"
#include "drelm/db.hpp"
#include "runtime/test_support.hpp"

namespace drelm {
namespace {

using namespace std::chrono_literals;

DataValue int_value(std::int64_t i) { return DataValue::from_int(i); }

std::string answer_text(const std::expected<NamedRows, ErrorReport>& result) {
  if (!result) return "error " + result.error().message_with_causes();
  std::string out;
  for (const auto& h : result->headers) out += h + ",";
  for (const auto& row : result->rows) {
    out += "\n";
    for (const auto& v : row) out += data_value_to_json(v).dump() + " ";
  }
  return out;
}

class KeptPlanRaces : public ::testing::TestWithParam<bool> {
 protected:
  void open(const std::string& name) {
    instance_.reset();
    db_ =
        std::make_shared<Database>(test::test_storage(GetParam(), dir_.path() / name), GetParam());
    db_->initialize();
    instance_.emplace(GetParam() ? DatabaseInstance::Kind::RocksDb : DatabaseInstance::Kind::Mem,
                      db_);
  }
  std::expected<NamedRows, ErrorReport> run(std::string_view script, Params params = {},
                                            bool read_only = false) {
    return instance_->run_script(script, std::move(params), read_only);
  }
  void must(std::string_view script) {
    auto result = run(script);
    ASSERT_TRUE(result) << script << ": " << result.error().message();
  }
  // A new database `name` that the scripts of `setup` make, in order.
  void open_made(const std::string& name, std::initializer_list<std::string_view> setup) {
    open(name);
    for (std::string_view script : setup) must(script);
  }
  // Runs `kept` (its plan kept already) while `change` runs on another thread: the kept run
  // starts once the change's transaction is open, and its own transaction opens only after the
  // change has committed (the in-memory engine waits for that by itself; the hook makes
  // RocksDB's reader wait as well).
  std::string run_during(std::string_view kept, const Params& params, bool read_only,
                         std::string_view change) {
    std::string changed;
    std::thread writer([&] { changed = answer_text(run(change)); });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (db_->running().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    const auto me = std::this_thread::get_id();
    bool waited = false;
    db_->set_before_open([&] {
      if (std::this_thread::get_id() != me || waited) return;
      waited = true;
      writer.join();
    });
    const std::uint64_t hits = db_->script_cache().hits();
    std::string got = answer_text(run(kept, params, read_only));
    db_->set_before_open(nullptr);
    if (!waited) writer.join();
    EXPECT_GT(db_->script_cache().hits(), hits) << "no kept plan was taken: " << kept;
    EXPECT_EQ(changed.rfind("error", 0), std::string::npos) << change << ": " << changed;
    return got;
  }

  test::TestDir dir_;
  std::shared_ptr<Database> db_;
  std::optional<DatabaseInstance> instance_;
};

constexpr const char* kPut = "?[k, g] <- [[$k, 7]] :put a {k => g}";
constexpr const char* kRead = "?[k, g] := *a{k, g}";
constexpr const char* kTail = " {?[x] <- [[1]] :sleep 0.2}";

struct DuringChange {
  const char* name;
  const char* setup;  // after `a` is made with the row [1, 1]
  const char* kept;
  bool read_only;
  const char* change;  // its transaction is held open by kTail
  const char* want;    // the kept run's answer
  const char* check;   // read after both
  const char* after;
};

// Each kept path (reads, puts through the store option, puts with triggers) started during a
// catalogue change answers from the catalogue after it, as a fresh text would.
TEST_P(KeptPlanRaces, RunsStartedDuringACatalogueChangeSeeIt) {
  const char* ok = "status,\n\"OK\" ";
  const std::vector<DuringChange> cases = {
      {"put into a relation removed and made again", "", kPut, false,
       "{::remove a} {:create a {k: Int => g: Int}}", ok, kRead, "k,g,\n3 7 "},
      {"put into a relation made again with other columns", "", kPut, false,
       "{::remove a} {:create a {k: Int => x: String default '中文 é 🙂', g: Int}}", ok,
       "?[k, x, g] := *a[k, x, g]", "k,x,g,\n3 \"中文 é 🙂\" 7 "},
      {"put during set_triggers", ":create log {k: Int => g: Int}", kPut, false,
       "{::set_triggers a on put { ?[k, g] := _new[k, g] :put log {k => g} }}", ok,
       "?[k, g] := *log[k, g]", "k,g,\n3 7 "},
      {"put after its triggers are dropped",
       "{:create log {k: Int => g: Int}} "
       "{::set_triggers a on put { ?[k, g] := _new[k, g] :put log {k => g} }}",
       kPut, false, "{::set_triggers a}", ok, "?[k, g] := *log[k, g]", "k,g,\n2 7 "},
      {"read during replace", "", kRead, true,
       "{?[k, g] <- [[5, 5]] :replace a {k: Int => g: Int}}", "k,g,\n5 5 ", kRead, "k,g,\n5 5 "},
      {"read during remove and create", "", kRead, true,
       "{::remove a} {?[k, g] <- [[6, 6]] :create a {k: Int => g: Int}}", "k,g,\n6 6 ", kRead,
       "k,g,\n6 6 "},
      {"read of a relation made again with other columns", "", kRead, true,
       "{::remove a} {?[k, x, g] <- [[4, '中文 é 🙂', 8]] :create a {k: Int => x: String, g: "
       "Int}}",
       "k,g,\n4 8 ", kRead, "k,g,\n4 8 "},
      {"read of a relation removed", "", kRead, true, "{::remove a}",
       "error Cannot find requested stored relation 'a'", kRead,
       "error Cannot find requested stored relation 'a'"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const DuringChange& c = cases[i];
    SCOPED_TRACE(c.name);
    open_made("db" + std::to_string(i),
              {":create a {k: Int => g: Int}", "?[k, g] <- [[1, 1]] :put a {k => g}"});
    if (*c.setup) must(c.setup);
    // Two runs: the first keeps the plan, the second runs from it.
    for (int warm = 0; warm < 2; ++warm) {
      ASSERT_TRUE(run(c.kept, {{"k", int_value(2)}}, c.read_only)) << c.kept;
    }
    const std::string change = std::string(c.change) + kTail;
    EXPECT_EQ(run_during(c.kept, {{"k", int_value(3)}}, c.read_only, change), c.want);
    EXPECT_EQ(answer_text(run(c.check)), c.after);
  }
}

// What the writer did at one epoch: the marker row [0, epoch] is the only row it leaves, and
// from then on puts into `a` log themselves into `log` when `triggers` is set.
struct Epoch {
  bool triggers = false;
};

// Many threads of kept texts beside a writer that, commit after commit, replaces `a`, removes it
// and makes it again, or sets its triggers, each time leaving the marker row [0, e] of a new
// epoch e (and no other row). Every put reads the marker and writes [k, e], so in a serial order:
// - a read holds exactly one marker and only rows of the marker's epoch, and its epoch never
//   goes back on one thread;
// - a put writes exactly one row, and a read that starts after the put's answer and holds the
//   put's epoch holds its row;
// - a put logs itself exactly when its epoch had triggers; every put of the last epoch is in `a`
//   at the end.
TEST_P(KeptPlanRaces, KeptTextsBesideCatalogueChangesFollowASerialOrder) {
  open_made("db", {"{:create a {k: Int => g: Int}} {?[k, g] <- [[0, 0]] :put a {k => g}}",
                   ":create log {k: Int => g: Int}"});
  constexpr int kChanges = 45;
  constexpr int kPutters = 3;
  constexpr int kReaders = 3;
  const char* put = "?[k, g] := *a[0, e], k = $k, g = e :put a {k => g} :returning";
  const char* read = "?[k, g] := *a[k, g]";
  const char* trigger = "::set_triggers a on put { ?[k, g] := _new[k, g] :put log {k => g} }";

  std::mutex mu;
  std::map<std::int64_t, Epoch> epochs{{0, {}}};  // GUARDED_BY(mu)
  std::map<std::int64_t, std::int64_t> puts;      // key to its epoch, GUARDED_BY(mu)
  std::vector<std::string> failures;              // GUARDED_BY(mu)
  auto fail = [&](std::string what) {
    std::lock_guard lock(mu);
    if (failures.size() < 10) failures.push_back(std::move(what));
  };
  std::atomic<bool> done{false};
  std::atomic<bool> hold_puts{false};  // while the writer makes a refused change again

  // The marker's epoch of a read, after checking its rows; nothing (a failure noted) when the
  // rows are no committed state.
  auto check_read = [&](const std::expected<NamedRows, ErrorReport>& r,
                        const char* who) -> std::optional<std::int64_t> {
    if (!r) {
      fail(std::string(who) + ": " + r.error().message_with_causes());
      return std::nullopt;
    }
    std::optional<std::int64_t> marker;
    for (const auto& row : r->rows) {
      if (row[0].get_int() == 0) {
        if (marker) fail(std::string(who) + ": two markers: " + answer_text(r));
        marker = row[1].get_int();
      }
    }
    if (!marker) {
      fail(std::string(who) + ": no marker: " + answer_text(r));
      return std::nullopt;
    }
    for (const auto& row : r->rows) {
      if (row[1].get_int() != *marker) fail(std::string(who) + ": mixed epochs: " + answer_text(r));
    }
    return marker;
  };

  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (std::int64_t e = 1; e <= kChanges; ++e) {
      const std::string marker = "?[k, g] <- [[0, " + std::to_string(e) + "]] ";
      std::string script;
      Epoch epoch;
      switch (e % 3) {
        case 0:
          script = "{" + marker + ":replace a {k: Int => g: Int}}";
          break;
        case 1:
          script = "{::remove a} {" + marker + ":create a {k: Int => g: Int}}";
          break;
        default:
          // Triggers on a relation made again; the marker's put logs.
          script = "{::remove a} {:create a {k: Int => g: Int}} {" + std::string(trigger) + "} {" +
                   marker + ":put a {k => g}}";
          epoch.triggers = true;
          break;
      }
      script += " {?[x] <- [[1]] :sleep 0.01}";
      {
        // Noted before the commit, so that any thread that reads epoch e finds it here.
        std::lock_guard lock(mu);
        epochs[e] = epoch;
      }
      // RocksDB refuses a change whose deletions meet rows written since it began ("Resource
      // busy"), having written nothing: the change is made again, as its user would.
      auto result = run(script);
      for (int again = 0; !result && GetParam() && again < 100; ++again) {
        if (result.error().message_with_causes().find("Resource busy") == std::string::npos) break;
        hold_puts = true;
        result = run(script);
      }
      hold_puts = false;
      if (!result) fail("change " + script + ": " + result.error().message_with_causes());
    }
    done = true;
  });
  for (int t = 0; t < kPutters; ++t) {
    threads.emplace_back([&, t] {
      for (std::int64_t i = 0; !done; ++i) {
        const std::int64_t k = 1 + t + kPutters * i;
        while (hold_puts) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto r = run(put, {{"k", int_value(k)}});
        if (!r) {
          fail("put: " + r.error().message_with_causes());
          return;
        }
        std::optional<std::int64_t> epoch;
        for (const auto& row : r->rows) {
          if (row[0].get_str() == "inserted") {
            if (epoch || row[1].get_int() != k) fail("put wrote twice: " + answer_text(r));
            epoch = row[2].get_int();
          }
        }
        if (!epoch) {
          fail("put wrote nothing: " + answer_text(r));
          continue;
        }
        {
          std::lock_guard lock(mu);
          puts[k] = *epoch;
        }
        auto after = run(read, {}, true);
        auto now = check_read(after, "read after put");
        if (!now) continue;
        if (*now < *epoch) fail("read went back to epoch " + std::to_string(*now));
        bool found = false;
        for (const auto& row : after->rows) found |= row[0].get_int() == k;
        if (*now == *epoch && !found) {
          fail("put of " + std::to_string(k) + " at epoch " + std::to_string(*epoch) + " lost");
        }
      }
    });
  }
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&] {
      std::int64_t last = 0;
      while (!done) {
        auto now = check_read(run(read, {}, true), "read");
        if (now && *now < last) fail("read went back to epoch " + std::to_string(*now));
        if (now) last = *now;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const std::string& f : failures) ADD_FAILURE() << f;
  EXPECT_GT(db_->script_cache().hits(), 0U);

  auto final_rows = run(read, {}, true);
  const auto last = check_read(final_rows, "final read");
  ASSERT_EQ(last, kChanges);
  std::set<std::int64_t> present;
  for (const auto& row : final_rows->rows) present.insert(row[0].get_int());
  auto logged_rows = run("?[k, g] := *log[k, g]", {}, true);
  ASSERT_TRUE(logged_rows);
  std::map<std::int64_t, std::int64_t> logged;
  for (const auto& row : logged_rows->rows) logged[row[0].get_int()] = row[1].get_int();
  for (const auto& [k, epoch] : puts) {
    if (epoch == kChanges) {
      EXPECT_TRUE(present.contains(k)) << "put " << k << " lost";
    }
    const bool triggers = epochs.at(epoch).triggers;
    const auto found = logged.find(k);
    if (triggers) {
      EXPECT_TRUE(found != logged.end() && found->second == epoch)
          << "put " << k << " at epoch " << epoch << " skipped its trigger";
    } else {
      EXPECT_TRUE(found == logged.end())
          << "put " << k << " at epoch " << epoch << " ran a trigger it did not have";
    }
  }
  EXPECT_GT(puts.size(), 0U);
}

// Which side of a relation's lock a writing script holds when its transaction opens: the shared
// side for a relation without an HNSW index (its writers run side by side) and the exclusive
// side once the relation has one (a writer that finds the index on the shared side
// runs again), through fresh and kept plans and imperative scripts, until the index goes.
TEST_P(KeptPlanRaces, WritersOfAnHnswRelationHoldItsLockAlone) {
  open_made("locks",
            {":create plain {k: String => v: <F32; 2>}", ":create graph {k: String => v: <F32; 2>}",
             "::hnsw create graph:h {dim: 2, m: 4, dtype: F32, fields: [v], distance: L2, "
             "ef_construction: 8}"});
  const auto locks = db_->relation_locks({"plain", "graph"});
  std::vector<std::uint32_t> writers;  // at each open: those of `plain`, then of `graph`
  db_->set_before_open([&] {
    writers.push_back(locks[0]->writers());
    writers.push_back(locks[1]->writers());
  });
  const std::uint32_t alone = 1;
  struct Case {
    const char* script;
    std::vector<std::uint32_t> want;  // per open, as `writers`
  };
  const std::vector<Case> cases = {
      {"?[k, v] <- [['点🙂', vec([1.0, 2.0])]] :put plain {k => v}", {0, 0}},
      // Found on the shared side, then run again on the exclusive side.
      {"?[k, v] <- [['点🙂', vec([1.0, 2.0])]] :put graph {k => v}", {0, 0, 0, 1}},
      {"?[k, v] <- [['é', vec([3.0, 2.0])]] :put graph {k => v}", {0, alone}},
      {"?[k, v] <- [['é', vec([3.0, 2.0])]] :put graph {k => v}", {0, alone}},  // kept plan
      {"{?[k] <- [['é']] :rm graph {k}} {?[k, v] <- [['ß', vec([0.0, 1.0])]] :put plain {k => v}}",
       {0, alone}},
      {"::hnsw drop graph:h", {0, alone}},  // as its writers did; the next ones share
      {"?[k, v] <- [['😀', vec([5.0, 2.0])]] :put graph {k => v}", {0, 0}},
  };
  for (const Case& c : cases) {
    writers.clear();
    must(c.script);
    EXPECT_EQ(writers, c.want) << c.script;
  }
  db_->set_before_open(nullptr);
  auto rows = run("?[k] := *graph{k}");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->rows.size(), 2u);
}

// Threads putting literal rows from kept plans into the same few keys of a relation with an
// index: each put that replaces a row reads it to move its index entry, so a put that read a row
// another replaced meanwhile must run again; at the end the index holds exactly the rows' values.
TEST_P(KeptPlanRaces, KeptPutsOfTheSameKeysKeepTheirIndexWhole) {
  open_made("same_keys", {":create r {k: Int => v: String}", "::index create r:by_v {v}"});
  constexpr int kThreads = 4;
  constexpr int kPuts = 60;
  constexpr int kKeys = 3;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPuts; ++i) {
        const std::string v = "值 " + std::to_string(t) + " é🙂 " + std::to_string(i);
        if (!run("?[k, v] <- [[$k, $v]] :put r {k => v}",
                 {{"k", int_value(i % kKeys)}, {"v", DataValue::str(v)}})) {
          failed.fetch_add(1);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(db_->script_cache().hits(), 0U);
  const auto rows = run("?[k, v] := *r[k, v]", {}, true);
  const auto entries = run("?[k, v] := *r:by_v[v, k]", {}, true);
  ASSERT_TRUE(rows && entries);
  EXPECT_EQ(rows->rows.size(), std::size_t{kKeys});
  ASSERT_EQ(entries->rows.size(), rows->rows.size()) << "stale index entries";
  EXPECT_EQ(answer_text(entries), answer_text(rows));
}

INSTANTIATE_TEST_SUITE_P(Engines, KeptPlanRaces, ::testing::Values(false, true));

}  // namespace
}  // namespace drelm
