// Scripts run again from their kept plans on both engines: each run's parameters, errors and
// row order are those of a fresh preparation, catalogue changes between runs are seen, and
// concurrent runs of one text agree.
#include "db/script_cache.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/test_dir.hpp"
#include "data/json.hpp"
#include "db/database.hpp"
#include "drelm/db.hpp"
#include "runtime/test_support.hpp"

namespace drelm {
namespace {

// Everything a caller sees of an outcome: the rows in order, or the error's code, message,
// causes, help and labelled spans.
std::string seen(const std::expected<NamedRows, ErrorReport>& result) {
  std::string out;
  if (!result) {
    const ErrorReport& e = result.error();
    out = "error " + e.code().value_or("-") + " | " + e.message_with_causes() + " | " +
          e.help().value_or("-");
    for (const SpanLabel& l : e.labels()) {
      out += " | " + l.label.value_or("-") + "@" + std::to_string(l.span.offset) + "+" +
             std::to_string(l.span.length);
    }
    return out;
  }
  for (const auto& h : result->headers) out += h + ",";
  for (const auto& row : result->rows) {
    out += "\n";
    for (const auto& v : row) out += data_value_to_json(v).dump() + " ";
  }
  return out;
}

class ScriptCacheRuns : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    db_ =
        std::make_shared<Database>(test::test_storage(GetParam(), dir_.path() / "db"), GetParam());
    db_->initialize();
    instance_.emplace(GetParam() ? DatabaseInstance::Kind::RocksDb : DatabaseInstance::Kind::Mem,
                      db_);
    must(":create kv {k: Int => v: String}");
    must("?[k, v] <- [[1, 'one'], [2, 'two'], [3, 'three'], [4, 'four']] :put kv {k => v}");
  }

  std::string run(std::string_view script, Params params = {}, bool read_only = false) {
    return seen(instance_->run_script(script, std::move(params), read_only));
  }
  // The script prepared afresh: no plan is kept when it starts.
  std::string fresh(std::string_view script, Params params = {}, bool read_only = false) {
    db_->script_cache().clear();
    return run(script, std::move(params), read_only);
  }
  // A run (from a kept plan where there is one) answers as a fresh preparation does.
  void expect_fresh(std::string_view script, Params params = {}, bool read_only = false) {
    const std::string got = run(script, params, read_only);
    EXPECT_EQ(got, fresh(script, std::move(params), read_only)) << script;
  }
  void must(std::string_view script, Params params = {}) {
    auto result = instance_->run_script(script, std::move(params), false);
    ASSERT_TRUE(result) << script << ": " << result.error().message();
  }
  std::uint64_t hits() const { return db_->script_cache().hits(); }
  // Whether the plan kept for `script` answers through an evaluation shortcut (false when no
  // plan is kept, or its first kept run has not looked for one yet).
  bool shortcut_kept(std::string_view script) {
    ScriptCache& cache = db_->script_cache();
    auto plan = cache.take(script, db_->catalogue_generation());
    if (!plan) return false;
    const bool found = plan->shortcut_noted && plan->shortcut.has_value();
    cache.give_back(script, std::move(plan));
    return found;
  }

  test::TestDir dir_;
  std::shared_ptr<Database> db_;
  std::optional<DatabaseInstance> instance_;
};

DataValue I(std::int64_t i) { return DataValue::from_int(i); }
DataValue S(const char* s) { return DataValue::str(s); }
DataValue L(std::vector<DataValue> items) { return DataValue::list(std::move(items)); }

struct Case {
  const char* script;
  std::vector<Params> runs;  // each run's parameters, in order
  bool kept;                 // whether repeated runs come from a kept plan
  bool read_only = true;
};

// Every run of a script with new parameters (values, wrong types, missing ones) gives what a
// fresh preparation gives; scripts whose preparation reads a value are never kept.
TEST_P(ScriptCacheRuns, RepeatedScriptsAnswerAsFreshOnes) {
  const std::vector<Case> cases = {
      {"?[v] := *kv[$k, v]",
       {{{"k", I(1)}},
        {{"k", I(3)}},
        {{"k", I(99)}},
        {{"k", S("x")}},
        {},
        {{"j", I(1)}},
        {{"k", I(2)}}},
       true},
      {"?[k, v] := *kv{k, v}, k >= $lo, v != $skip :order -v",
       {{{"lo", I(2)}, {"skip", S("three")}},
        {{"lo", I(0)}, {"skip", S("")}},
        {{"lo", S("a")}, {"skip", S("")}}},
       true},
      {"?[x, y] := x = $a + 1, y = [$a, $b, '中文 é 🙂']",
       {{{"a", I(1)}, {"b", S("b")}}, {{"a", S("s")}, {"b", I(0)}}, {{"a", I(-7)}, {"b", L({})}}},
       true},
      {"?[a, b] <- $rows",
       {{{"rows", L({L({I(1), I(2)}), L({I(3), I(4)})})}},
        {{"rows", L({L({I(5), I(6)})})}},
        {{"rows", L({L({I(1), I(2), I(3)})})}},
        {{"rows", L({L({I(1)}), L({I(1), I(2)})})}},
        {{"rows", I(5)}},
        {{"rows", L({})}},
        {{"rows", L({L({S("é"), L({})})})}}},
       true},
      {"?[a, b] <- [[$x, $x + 1], [0, $y]]",
       {{{"x", I(1)}, {"y", S("y")}}, {{"x", S("s")}, {"y", I(0)}}, {{"x", I(10)}, {"y", I(2)}}},
       true},
      {"?[a] <~ Constant(data: $rows)",
       {{{"rows", L({L({I(1)}), L({I(2)})})}},
        {{"rows", L({L({I(1), I(2)})})}},
        {{"rows", L({L({S("x")})})}}},
       true},
      // Options of other fixed rules are read as they run; the arity an option gives is checked
      // again on each run.
      {"?[rank, k] <~ ReorderSort(*kv[k, v], out: [k], sort_by: v, take: $n)",
       {{{"n", I(2)}}, {{"n", I(3)}}, {{"n", I(-1)}}, {{"n", S("x")}}, {{"n", I(1)}}},
       true},
      {"?[rank, a] <~ ReorderSort(*kv[k, v], out: $out, sort_by: v)",
       {{{"out", L({S("x")})}},
        {{"out", L({I(7)})}},
        {{"out", L({I(1), I(2)})}},
        {{"out", S("x")}},
        {{"out", L({})}},
        {{"out", L({S("🙂")})}}},
       true},
      {"?[rank, k] <~ ReorderSort(*kv[k, v], out: [k], sort_by: v, take: 2)", {{}, {}}, true},
      // A folded predicate is read while preparing.
      {"?[k] := *kv[k, _], k > $n + 1", {{{"n", I(1)}}, {{"n", I(2)}}}, false},
      {"?[x] := x = if($c, 'yes', 'no')",
       {{{"c", DataValue::boolean(true)}}, {{"c", DataValue::boolean(false)}}, {{"c", I(1)}}},
       true},
      // Whether a conditional's last test is true shapes what is compiled.
      {"?[x] := x = cond($a, 1, $b, 2)",
       {{{"a", DataValue::boolean(false)}, {"b", DataValue::boolean(true)}},
        {{"a", DataValue::boolean(false)}, {"b", DataValue::boolean(false)}}},
       false},
      {"?[k] := *kv[k, _], $flag", {{{"flag", DataValue::boolean(true)}}, {{"flag", I(1)}}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    std::uint64_t before = hits();
    for (std::size_t i = 0; i < c.runs.size(); ++i) {
      SCOPED_TRACE(i);
      const std::string want = fresh(c.script, c.runs[i], c.read_only);
      EXPECT_EQ(run(c.script, c.runs[i], c.read_only), want);
    }
    if (c.kept) {
      EXPECT_GT(hits(), before);
    } else {
      EXPECT_EQ(hits(), before);
    }
  }
}

// One-row writes from a kept plan write each run's row, fire triggers and refuse read-only
// runs as fresh ones do.
TEST_P(ScriptCacheRuns, KeptWritesWriteEachRunsRow) {
  const char* put = "?[k, v] <- [[$k, $v]] :put kv {k => v}";
  for (std::int64_t k = 10; k < 20; ++k) {
    EXPECT_EQ(run(put, {{"k", I(k)}, {"v", DataValue::str("v" + std::to_string(k))}}),
              "status,\n\"OK\" ");
  }
  expect_fresh(put, {{"k", S("bad")}, {"v", S("x")}});
  must(put, {{"k", I(19)}, {"v", S("v19")}});
  expect_fresh(put, {{"k", I(30)}, {"v", S("x")}}, true);
  EXPECT_EQ(run("?[count(k)] := *kv[k, _], k >= 10"), "count(k),\n10 ");
  EXPECT_EQ(run("?[v] := *kv[15, v]"), "v,\n\"v15\" ");
  EXPECT_GE(hits(), 9U);

  // A trigger set between runs fires for the kept plan's next write.
  must(":create log {k: Int}");
  must("::set_triggers kv on put { ?[k] := _new[k, _] :put log {k} }");
  must(put, {{"k", I(40)}, {"v", S("forty")}});
  EXPECT_EQ(run("?[k] := *log[k]"), "k,\n40 ");

  // A target made read-only, or made again without the written column, refuses the kept plan's
  // next write as a fresh preparation does.
  must(put, {{"k", I(41)}, {"v", S("x")}});
  must("::access_level read_only kv");
  const std::string refused = run(put, {{"k", I(42)}, {"v", S("x")}});
  EXPECT_EQ(refused.rfind("error", 0), 0U) << refused;
  expect_fresh(put, {{"k", I(42)}, {"v", S("x")}});
  must("::access_level normal kv");
  must(put, {{"k", I(42)}, {"v", S("x")}});
  must("::remove kv");
  must(":create kv {k: Int => w: Int}");
  expect_fresh(put, {{"k", I(43)}, {"v", S("x")}});
  EXPECT_EQ(run("?[k, w] := *kv[k, w]"), "k,w,");
}

// Rows written as literal lists (parameters beside literals, one row, several, none) store and
// answer what a fresh preparation stores and answers, for good values, wrong-typed ones and
// ones nested too deep to be wrapped in the rows.
TEST_P(ScriptCacheRuns, KeptLiteralRowsStoreAsFreshOnes) {
  const char* two_rows = "?[k, v] <- [[$k, $v], [$j, '中文 é 🙂']] :put kv {k => v}";
  const char* none = "?[k, v] <- [] :put kv {k => v}";
  // One row, which later runs take straight from the bound values.
  const char* one_row = "?[k, v] <- [[$k, $v]] :put kv {k => v}";
  DataValue deep = I(1);
  // As deep as a value may be: the rows holding it would be deeper.
  for (std::uint32_t i = 0; i + 1 < kMaxValueNesting; ++i) deep = L({std::move(deep)});
  const std::vector<Params> runs = {
      {{"k", I(50)}, {"v", S("漢字 😀 ñ")}, {"j", I(51)}},
      {{"k", I(52)}, {"v", S("x")}, {"j", S("not an int")}},
      {{"k", I(53)}, {"v", L({S("🙂")})}, {"j", I(54)}},
      {{"k", I(55)}, {"v", deep}, {"j", I(56)}},
      {{"k", I(57)}, {"j", I(58)}},
      {{"k", DataValue::from_float(59.0)}, {"v", S("f")}, {"j", I(60)}},
      {{"k", I(61)}, {"v", S(std::string(5000, 'z').c_str())}, {"j", I(62)}},
  };
  const char* all = "?[k, v] := *kv[k, v]";
  for (const char* script : {two_rows, one_row, none}) {
    SCOPED_TRACE(script);
    for (const Params& params : runs) {
      const std::string got = run(script, params);
      const std::string stored = run(all);
      EXPECT_EQ(got, fresh(script, params));
      EXPECT_EQ(run(all), stored);
      const std::uint64_t before = hits();
      EXPECT_EQ(run(script, params), got);
      // A failed run keeps no plan; a good one leaves one for the next run.
      if (got.rfind("error", 0) != 0) {
        EXPECT_GT(hits(), before);
      }
      EXPECT_EQ(run(all), stored);
    }
  }
  EXPECT_EQ(run(two_rows, runs[3]).rfind("error", 0), 0U);
  EXPECT_EQ(run(one_row, runs[3]).rfind("error", 0), 0U);
  // One kept plan of one row, its values changing from run to run (a failed run drops it, so
  // each failure follows a good run).
  const std::size_t order[] = {0, 1, 3, 0, 2, 1, 4, 0, 5, 6, 3};
  std::vector<std::string> want;
  for (const std::size_t i : order) want.push_back(fresh(one_row, runs[i]));
  for (std::size_t n = 0; n < std::size(order); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(run(one_row, runs[order[n]]), want[n]);
  }
  EXPECT_EQ(run("?[v] := *kv[50, v]"), "v,\n\"漢字 😀 ñ\" ");
  EXPECT_EQ(run("?[v] := *kv[51, v]"), "v,\n\"中文 é 🙂\" ");

  // A kept put whose target gains a column, or becomes read-only, fails as a fresh one does.
  const Params row{{"k", I(70)}, {"v", S("a")}, {"j", I(71)}};
  must(two_rows, row);
  must("::access_level read_only kv");
  expect_fresh(two_rows, row);
  must("::access_level normal kv");
  must(two_rows, row);
  must("::remove kv");
  must(":create kv {k: Int => v: String, w: Int default 7}");
  expect_fresh(two_rows, row);
  must(two_rows, row);
  EXPECT_EQ(run("?[k, v, w] := *kv[k, v, w]"), "k,v,w,\n70 \"a\" 7 \n71 \"中文 é 🙂\" 7 ");
}

// A catalogue change between two runs of a kept plan (relation removed and made again with other
// columns, an index, an access level) is seen by the next run.
TEST_P(ScriptCacheRuns, CatalogueChangesBetweenRunsRecompile) {
  const char* lookup = "?[v] := *kv[$k, v]";
  const char* by_value = "?[k] := *kv[k, v], v == $v";
  EXPECT_EQ(run(lookup, {{"k", I(2)}}), "v,\n\"two\" ");
  EXPECT_EQ(run(lookup, {{"k", I(3)}}), "v,\n\"three\" ");
  EXPECT_EQ(run(by_value, {{"v", S("one")}}), "k,\n1 ");
  EXPECT_EQ(run(by_value, {{"v", S("two")}}), "k,\n2 ");

  must("::index create kv:by_v {v}");
  EXPECT_EQ(run(by_value, {{"v", S("four")}}), "k,\n4 ");
  expect_fresh(by_value, {{"v", S("four")}});
  must("::index drop kv:by_v");
  EXPECT_EQ(run(by_value, {{"v", S("three")}}), "k,\n3 ");

  must("::remove kv");
  expect_fresh(lookup, {{"k", I(2)}});
  must(":create kv {k: Int => w: Int, v: String}");
  must("?[k, w, v] <- [[2, 20, 'deux']] :put kv {k => w, v}");
  expect_fresh(lookup, {{"k", I(2)}});
  must(":create kv2 {k: Int => v: String}");
  must("::remove kv");
  must("::rename kv2 -> kv");
  must("?[k, v] <- [[2, 'zwei']] :put kv {k => v}");
  EXPECT_EQ(run(lookup, {{"k", I(2)}}), "v,\n\"zwei\" ");

  must("::access_level hidden kv");
  expect_fresh(lookup, {{"k", I(2)}});
  EXPECT_NE(run(lookup, {{"k", I(2)}}).rfind("error", 0), std::string::npos);
}

// Vector and text searches with the query and options as parameters answer each run's values.
TEST_P(ScriptCacheRuns, SearchesBindTheirQueryAndOptions) {
  must(":create vecs {id: Int => v: <F32; 2>}");
  must(
      "?[id, v] <- [[1, [0.0, 0.0]], [2, [1.0, 0.0]], [3, [0.0, 2.0]], [4, [3.0, 3.0]]] "
      ":put vecs {id => v}");
  must(
      "::hnsw create vecs:idx {dim: 2, m: 4, dtype: F32, fields: [v], distance: L2, "
      "ef_construction: 20}");
  must(":create docs {id: Int => text: String}");
  must(
      "?[id, text] <- [[1, 'le café noir'], [2, '中文 文本'], [3, 'café 🙂 crème']] "
      ":put docs {id => text}");
  must("::fts create docs:fts {extractor: text, tokenizer: Simple, filters: [Lowercase]}");
  const char* near = "?[id, d] := ~vecs:idx{id | query: $q, k: 2, ef: 10, bind_distance: d}";
  const char* words = "?[id] := ~docs:fts{id | query: $q, k: 10}";
  const std::uint64_t before = hits();
  for (const auto& q : {DataValue::vec(Vector(std::vector<float>{0.1F, 0.0F})),
                        DataValue::vec(Vector(std::vector<float>{2.9F, 3.2F})),
                        L({DataValue::from_float(0.0), DataValue::from_float(1.9)}),
                        DataValue::vec(Vector(std::vector<float>{1.0F})), S("not a vector")}) {
    const std::string want = fresh(near, {{"q", q}}, true);
    EXPECT_EQ(run(near, {{"q", q}}, true), want);
  }
  for (const char* q : {"café", "中文", "crème", "absent"}) {
    const std::string want = fresh(words, {{"q", S(q)}}, true);
    EXPECT_EQ(run(words, {{"q", S(q)}}, true), want);
  }
  EXPECT_GT(hits(), before);

  // Options written as parameters are kept and set from each run's value; a value a fresh
  // preparation refuses (zero, negative, fractional, of another type, missing) gets its error.
  must(
      "::lsh create docs:lsh {extractor: text, tokenizer: Simple, n_gram: 1, n_perm: 100, "
      "target_threshold: 0.3}");
  const DataValue origin = DataValue::vec(Vector(std::vector<float>{0.0F, 0.0F}));
  const DataValue F = DataValue::from_float(1.5);
  struct OptionCase {
    const char* script;
    std::vector<Params> runs;
  };
  const std::vector<OptionCase> option_cases = {
      {"?[id] := ~vecs:idx{id | query: $q, k: $k, ef: $ef}",
       {{{"k", I(1)}, {"ef", I(10)}},
        {{"k", I(3)}, {"ef", I(1)}},
        {{"k", DataValue::from_float(2.0)}, {"ef", I(5)}},
        {{"k", I(0)}, {"ef", I(10)}},
        {{"k", I(2)}, {"ef", I(-1)}},
        {{"k", F}, {"ef", I(10)}},
        {{"k", S("2")}, {"ef", I(10)}},
        {{"ef", I(10)}},
        {{"k", I(2)}, {"ef", I(10)}}}},
      {"?[id, d] := ~vecs:idx{id | query: $q, k: 4, ef: 10, radius: $r, bind_distance: d}",
       {{{"r", F}},
        {{"r", I(20)}},
        {{"r", I(0)}},
        {{"r", S("x")}},
        {{"r", DataValue::from_float(0.5)}}}},
      {"?[id, s] := ~docs:fts{id | query: $w, k: $k, score_kind: $kind, bind_score: s}",
       {{{"k", I(1)}, {"kind", S("tf")}},
        {{"k", I(10)}, {"kind", S("tf_idf")}},
        {{"k", I(10)}, {"kind", S("bm25")}},
        {{"k", I(10)}, {"kind", I(1)}},
        {{"k", I(-3)}, {"kind", S("tf")}},
        {{"k", I(2)}, {"kind", S("tf")}}}},
      {"?[id] := ~docs:lsh{id | query: $w, k: $k}",
       {{{"k", I(1)}}, {{"k", I(5)}}, {{"k", I(0)}}, {{"k", I(2)}}}},
      {"?[k] := *kv[k, _] :limit $n :offset $m",
       {{{"n", I(1)}, {"m", I(0)}},
        {{"n", I(3)}, {"m", I(2)}},
        {{"n", DataValue::from_float(2.0)}, {"m", I(9)}},
        {{"n", I(0)}, {"m", I(1)}},
        {{"n", I(-1)}, {"m", I(0)}},
        {{"n", S("x")}, {"m", I(0)}},
        {{"n", I(2)}, {"m", F}},
        {{"n", I(2)}},
        {{"n", I(2)}, {"m", I(1)}}}},
      {"?[k, v] := *kv[k, v] :order -v :limit $n", {{{"n", I(2)}}, {{"n", I(3)}}, {{"n", I(-2)}}}},
      {"?[k] := *kv[k, _] :timeout $t",
       {{{"t", I(10)}}, {{"t", I(0)}}, {{"t", I(-1)}}, {{"t", S("x")}}, {{"t", F}}}},
  };
  for (const OptionCase& c : option_cases) {
    SCOPED_TRACE(c.script);
    for (std::size_t i = 0; i < c.runs.size(); ++i) {
      SCOPED_TRACE(i);
      Params params = c.runs[i];
      params.emplace("q", origin);
      params.emplace("w", S("café crème"));
      const std::string want = fresh(c.script, params, true);
      const std::uint64_t at = hits();
      EXPECT_EQ(run(c.script, params, true), want);
      // A preparation that succeeded was kept and served this run.
      if (want.rfind("error", 0) != 0) {
        EXPECT_EQ(hits(), at + 1);
      }
    }
  }
  // A kept plan made with no time-out stops a long run at that run's time-out.
  const char* counting =
      "r[x] := x = 0\nr[y] := r[x], y = x + 1, y < $n\n?[count(x)] := r[x] :timeout $t";
  EXPECT_EQ(run(counting, {{"n", I(5)}, {"t", I(0)}}, true), "count(x),\n5 ");
  const std::uint64_t kept = hits();
  const std::string stopped =
      run(counting, {{"n", I(2000000)}, {"t", DataValue::from_float(0.02)}}, true);
  EXPECT_NE(stopped.find("eval::killed"), std::string::npos) << stopped;
  EXPECT_EQ(hits(), kept + 1);
}

// Plans with joins, negation, recursion and dropped columns, run again while the rows under
// them change, answer as fresh preparations do.
TEST_P(ScriptCacheRuns, KeptJoinPlansAnswerAsFreshOnes) {
  must(":create edge {a: Int, b: Int}");
  must("?[a, b] <- [[1, 2], [2, 3], [3, 1], [3, 4], [5, 5]] :put edge {a, b}");
  const std::vector<const char*> scripts = {
      "?[v, w] := *kv[$k, v], *edge[$k, b], *kv[b, w]",
      "?[k, n] := *kv[k, _], *edge[k, m], *edge[m, n], n != $skip :order -n, k",
      "?[k] := *kv[k, _], not *edge[k, _], k != $skip",
      "reach[b] := *edge[$k, b]\nreach[c] := reach[b], *edge[b, c]\n?[c, v] := reach[c], "
      "*kv[c, v]",
      "?[k, x] := *edge[k, m], x = m * 10, m != $skip, *kv[m, _]",
      "?[count(b)] := *edge[a, b], a >= $k",
  };
  const std::uint64_t before = hits();
  for (std::int64_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (const char* script : scripts) {
      SCOPED_TRACE(script);
      for (std::int64_t k : {1, 3, 5}) {
        const Params params{{"k", I(k)}, {"skip", I(k + round)}};
        const std::string want = fresh(script, params, true);
        EXPECT_EQ(want.rfind("error", 0), std::string::npos) << want;
        EXPECT_EQ(run(script, params, true), want);
        EXPECT_EQ(run(script, params, true), want);
      }
    }
    must("?[a, b] <- [[$a, $b]] :put edge {a, b}", {{"a", I(4)}, {"b", I(round + 1)}});
    must("?[k, v] <- [[$k, 'é 中文 🙂']] :put kv {k => v}", {{"k", I(5 + round)}});
  }
  EXPECT_GE(hits(), before + 2 * 3 * scripts.size() * 3);
}

// A run that fails while evaluating (a bad value, a failed assertion) answers as a fresh run
// does, and the runs after it still come from a kept plan and see only their own values.
TEST_P(ScriptCacheRuns, FailedRunsLeaveKeptPlansClean) {
  const std::vector<const char*> scripts = {
      "?[x] := *kv[$k, v], x = concat(v, $suffix)",
      "?[v] := *kv[$k, v] :assert some",
      "?[k, v] <- [[$k, $v]] :put kv {k => v}",
  };
  const std::vector<Params> runs = {
      {{"k", I(1)}, {"suffix", S("!")}, {"v", S("a")}},
      {{"k", I(2)}, {"suffix", I(7)}, {"v", I(3)}},
      {{"k", I(99)}, {"suffix", S("?")}, {"v", L({})}},
      {{"k", S("x")}, {"suffix", S("")}, {"v", S("b")}},
      {{"k", I(3)}, {"suffix", S(" é")}, {"v", S("c")}},
  };
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    for (int pass = 0; pass < 2; ++pass) {
      for (const Params& params : runs) {
        const std::string want = fresh(script, params);
        run(script, runs.front());  // succeeds, leaving a plan kept for the next run
        EXPECT_EQ(run(script, params), want);
      }
    }
    const std::uint64_t before = hits();
    EXPECT_EQ(run(script, runs.back()), fresh(script, runs.back()));
    run(script, runs.back());
    EXPECT_GT(hits(), before);
  }
}

// Runs of the same texts from several threads at once each get their own answer.
TEST_P(ScriptCacheRuns, ConcurrentRunsAgree) {
  constexpr int kThreads = 4;
  constexpr int kRuns = 60;
  must(":create wide {k: Int => v: String}");
  const char* insert = "?[k, v] <- [[$k, $v]] :insert wide {k => v}";
  // Past the bytes a value holds in place: each kept run copies it into the plan's own row.
  auto wide_value = [](std::int64_t k) { return "行 " + std::to_string(k) + std::string(40, 'w'); };
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRuns; ++i) {
        const std::int64_t k = 100 + t * kRuns + i;
        const std::string v = "t" + std::to_string(t) + "-中文 🙂-" + std::to_string(i);
        auto put = instance_->run_script("?[k, v] <- [[$k, $v]] :put kv {k => v}",
                                         {{"k", I(k)}, {"v", DataValue::str(v)}}, false);
        auto got = instance_->run_script("?[v] := *kv[$k, v]", {{"k", I(k)}}, true);
        auto missing = instance_->run_script("?[v] := *kv[$k, v]", {{"k", I(k + 100000)}}, true);
        // Each thread's limit, from one kept plan: the first keys are the four set up.
        const std::int64_t n = 1 + (t + i) % 4;
        auto first = instance_->run_script("?[k] := *kv[k, _] :limit $n", {{"n", I(n)}}, true);
        std::string first_want = "k,";
        for (std::int64_t j = 1; j <= n; ++j) first_want += "\n" + std::to_string(j) + " ";
        // A second insert of the same key is refused, whatever the other threads insert.
        auto inserted = instance_->run_script(
            insert, {{"k", I(k)}, {"v", DataValue::str(wide_value(k))}}, false);
        auto again = instance_->run_script(insert, {{"k", I(k)}, {"v", S("again")}}, false);
        if (!put || !inserted || again || seen(got) != "v,\n\"" + v + "\" " ||
            seen(missing) != "v," || seen(first) != first_want) {
          failures[t] = "run " + std::to_string(i) + ": " + seen(got) + " " + seen(missing) + " " +
                        seen(first);
          return;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(run("?[count(k)] := *kv[k, _], k >= 100"),
            "count(k),\n" + std::to_string(kThreads * kRuns) + " ");
  EXPECT_EQ(run("?[count(k)] := *wide[k, v], v = concat('行 ', to_string(k), $w)",
                {{"w", DataValue::str(std::string(40, 'w'))}}),
            "count(k),\n" + std::to_string(kThreads * kRuns) + " ");
  EXPECT_GT(hits(), 0U);
  EXPECT_TRUE(shortcut_kept("?[v] := *kv[$k, v]"));
  EXPECT_TRUE(shortcut_kept("?[k, v] <- [[$k, $v]] :put kv {k => v}"));
}

// Scripts whose kept plan reads one key or writes one literal row answer every run (values
// changing, a missing key, wrong types, Chinese and emoji keys, data of another shape) as a
// fresh preparation does, and store the same rows; plans of other shapes take no shortcut.
TEST_P(ScriptCacheRuns, ShortcutRunsAnswerAsFreshOnes) {
  must(":create names {a: String, b: Int => c: String, d: Any?}");
  must(
      "?[a, b, c, d] <- [['中文', 1, '汉字 ñ', [1, '🙂']], ['🙂 é', 2, 'emoji', null], "
      "['中文', 2, 'second', 2.5]] :put names {a, b => c, d}");
  const std::vector<Params> keys = {
      {{"k", I(1)}, {"a", S("中文")}, {"b", I(1)}},
      {{"k", I(3)}, {"a", S("🙂 é")}, {"b", I(2)}},
      {{"k", I(99)}, {"a", S("中文")}, {"b", I(3)}},
      {{"k", S("x")}, {"a", I(1)}, {"b", S("x")}},
      {{"k", DataValue::from_float(2.0)}, {"a", S("中文")}, {"b", DataValue::from_float(2.0)}},
      {{"k", DataValue()}, {"a", DataValue()}, {"b", DataValue()}},
      {{"k", L({I(1)})}, {"a", L({S("中文")})}, {"b", I(1)}},
      {{"a", S("中文")}},
      {{"k", I(4)}, {"a", S("中文")}, {"b", I(2)}},
  };
  struct Lookup {
    const char* script;
    bool shortcut;
  };
  const std::vector<Lookup> lookups = {
      {"?[v] := *kv[$k, v]", true},
      {"?[c, d] := *names[$a, $b, c, d]", true},
      {"?[d, c] := *names[$a, $b, c, d]", true},
      {"?[d, c, d] := *names[$a, $b, c, d]", false},
      {"?[k, v] := k = $k, *kv[k, v]", true},
      {"?[c, b] := *names[$a, b, c, _]", false},
      {"?[v] := *kv[$k, v], v != 'two'", false},
      {"?[v] := *kv[$k, v] :assert some", false},
      {"?[v, w] := *kv[$k, v], *kv[$b, w]", false},
      {"?[v] := *kv[$k, v], x = 1", false},
  };
  for (const Lookup& l : lookups) {
    SCOPED_TRACE(l.script);
    std::vector<std::string> want;
    for (const Params& p : keys) want.push_back(fresh(l.script, p, true));
    EXPECT_EQ(want.front().rfind("error", 0), std::string::npos) << want.front();
    // Runs of one kept plan, its values changing from run to run.
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(run(l.script, keys[i], true), want[i]);
      }
    }
    EXPECT_EQ(shortcut_kept(l.script), l.shortcut);
  }

  const char* all = "?[k, v] := *kv[k, v]";
  const std::vector<std::pair<const char*, std::vector<Params>>> puts = {
      {"?[k, v] <- [[$k, $v]] :put kv {k => v}",
       {{{"k", I(10)}, {"v", S("十 🙂")}},
        {{"k", I(1)}, {"v", S("one again")}},
        {{"k", S("bad")}, {"v", S("x")}},
        {{"k", I(11)}, {"v", I(5)}},
        {{"k", DataValue::from_float(12.0)}, {"v", S("f")}},
        {{"k", I(13)}},
        {{"k", I(14)}, {"v", S("é")}}}},
      {"?[k, v] <- $rows :put kv {k => v}",
       {{{"rows", L({L({I(20), S("二十")})})}},
        {{"rows", L({})}},
        {{"rows", L({L({I(21), S("a")}), L({I(22), S("b")})})}},
        {{"rows", L({L({I(23)})})}},
        {{"rows", L({L({I(24), S("x"), I(1)})})}},
        {{"rows", I(5)}},
        {{"rows", L({I(25)})}},
        {{"rows", L({L({S("k"), S("v")})})}},
        {{"rows", L({L({I(26), S("🙂")})})}}}},
      {"?[k, v] <- [[$k, $v], [$k, $v]] :put kv {k => v}",
       {{{"k", I(30)}, {"v", S("dup")}}, {{"k", I(31)}, {"v", I(0)}}}},
      // One literal row that other store options than a put take over as their input.
      {"?[k, v] <- [[$k, $v]] :update kv {k => v}",
       {{{"k", I(10)}, {"v", S("更新 🙂")}},
        {{"k", I(77)}, {"v", S("absent")}},
        {{"k", I(14)}, {"v", I(3)}}}},
      {"?[k, v] <- [[$k, $v]] :ensure kv {k => v}",
       {{{"k", I(10)}, {"v", S("更新 🙂")}}, {{"k", I(14)}, {"v", S("other")}}}},
      {"?[k, v] <- [[$k, $v]] :rm kv {k}",
       {{{"k", I(10)}, {"v", S("x")}}, {{"k", I(78)}, {"v", S("x")}}, {{"k", S("bad")}}}},
  };
  const Params good{{"k", I(1000)}, {"v", S("kept")}, {"rows", L({L({I(1000), S("kept")})})}};
  for (const auto& [script, runs] : puts) {
    SCOPED_TRACE(script);
    for (std::size_t i = 0; i < runs.size(); ++i) {
      SCOPED_TRACE(i);
      const std::string want = fresh(script, runs[i]);
      // A good run leaves a plan kept for the next one.
      must(script, good);
      const std::string stored = run(all);
      // The kept plan's run writes what the fresh one wrote, or fails as it failed.
      EXPECT_EQ(run(script, runs[i]), want);
      EXPECT_EQ(run(all), stored);
    }
    must(script, good);
    must(script, good);
    EXPECT_TRUE(shortcut_kept(script));
  }
  // Inserts from a kept plan (of which each key is written once) store or refuse what fresh
  // ones store or refuse.
  const char* insert = "?[k, v] <- [[$k, $v]] :insert kv {k => v}";
  const std::vector<Params> inserts = {
      {{"k", I(15)}, {"v", S("新 🙂")}},
      {{"k", I(2)}, {"v", S("taken")}},
      {{"k", I(16)}, {"v", I(1)}},
      {{"k", S("x")}, {"v", S("é")}},
  };
  for (std::size_t i = 0; i < inserts.size(); ++i) {
    SCOPED_TRACE(i);
    must(insert, {{"k", I(2000 + static_cast<std::int64_t>(i))}, {"v", S("kept")}});
    const std::string got = run(insert, inserts[i]);
    const std::string stored = run(all);
    if (got.rfind("error", 0) != 0) must("?[k] <- [[$k]] :rm kv {k}", inserts[i]);
    EXPECT_EQ(got, fresh(insert, inserts[i]));
    EXPECT_EQ(run(all), stored);
  }
  must(insert, {{"k", I(2010)}, {"v", S("kept")}});
  must(insert, {{"k", I(2011)}, {"v", S("kept")}});
  EXPECT_TRUE(shortcut_kept(insert));

  // A read-only run of a kept put is refused before anything is read or written.
  expect_fresh(puts.front().first, {{"k", I(40)}, {"v", S("x")}}, true);
  EXPECT_EQ(run("?[v] := *kv[40, v]"), "v,");
}

// A relation read through a kept shortcut, removed and made again (other key type, other
// columns, the same shape with other rows), answers as a fresh preparation does.
TEST_P(ScriptCacheRuns, ShortcutRunsSeeRelationsMadeAgain) {
  const char* lookup = "?[v] := *kv[$k, v]";
  const char* put = "?[k, v] <- [[$k, $v]] :put kv {k => v}";
  EXPECT_EQ(run(lookup, {{"k", I(2)}}, true), "v,\n\"two\" ");
  EXPECT_EQ(run(lookup, {{"k", I(3)}}, true), "v,\n\"three\" ");
  EXPECT_TRUE(shortcut_kept(lookup));
  must(put, {{"k", I(5)}, {"v", S("five")}});
  must(put, {{"k", I(6)}, {"v", S("six")}});
  EXPECT_TRUE(shortcut_kept(put));

  must("::remove kv");
  expect_fresh(lookup, {{"k", I(2)}}, true);
  expect_fresh(put, {{"k", I(2)}, {"v", S("x")}});
  must(":create kv {k: String => v: Int}");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(run(put, {{"k", S("中文 🙂")}, {"v", I(7)}}), "status,\n\"OK\" ");
    expect_fresh(put, {{"k", I(8)}, {"v", I(8)}});
  }
  for (const DataValue& k : {S("中文 🙂"), I(2), S("中文"), S("")}) {
    const std::string want = fresh(lookup, {{"k", k}}, true);
    EXPECT_EQ(run(lookup, {{"k", k}}, true), want);
  }
  EXPECT_EQ(run(lookup, {{"k", S("中文 🙂")}}, true), "v,\n7 ");
  EXPECT_TRUE(shortcut_kept(lookup));

  must("::remove kv");
  must(":create kv {k: Int => v: String}");
  must("?[k, v] <- [[2, 'deux']] :put kv {k => v}");
  EXPECT_EQ(run(lookup, {{"k", I(2)}}, true), "v,\n\"deux\" ");
  EXPECT_EQ(run(lookup, {{"k", I(3)}}, true), "v,");
  EXPECT_EQ(run(lookup, {{"k", I(2)}}, true), "v,\n\"deux\" ");
}

INSTANTIATE_TEST_SUITE_P(Engines, ScriptCacheRuns, ::testing::Values(false, true));

}  // namespace
}  // namespace drelm
