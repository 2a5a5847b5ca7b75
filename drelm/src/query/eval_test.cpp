// Whole programs evaluated over inline data and stored relations on both engines: recursion,
// negation, aggregation, limits, sorting, time travel, cancellation and the errors.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>
#include <thread>

#include "data/log.hpp"

#include "parse/parse_test_print.hpp"
#include "query/eval.hpp"
#include "query/watchdog.hpp"
#include "runtime/catalogue.hpp"
#include "runtime/fts_index.hpp"
#include "runtime/index_build.hpp"
#include "runtime/relation_settings.hpp"
#include "runtime/stored_rows.hpp"
#include "runtime/test_support.hpp"

namespace drelm::testing {
namespace {

using drelm::test::TestDb;

std::string rows_text(const std::vector<Tuple>& rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) out += (i ? ", " : "") + tuple_text(rows[i]);
  return out + "]";
}

std::string run(const ScriptTx& tx, std::string_view text, CancelFlag cancel = nullptr) {
  try {
    ParsedScript parsed = parse_script(text, {}, test_fixed_rules(), kTestNow);
    QueryRows r =
        run_query_program(tx, require_single_program(std::move(parsed)), std::move(cancel));
    return rows_text(r.rows);
  } catch (const ErrorReport& e) {
    return "error " + e.code().value_or("") + ": " + e.message();
  }
}

ColumnDef column(std::string name, ColTypeKind kind = ColTypeKind::Any, bool nullable = false) {
  return ColumnDef{std::move(name), NullableColType{ColType::simple(kind), nullable}, {}};
}

void put_rows(ScriptTx& tx, const RelationHandle& h, const std::vector<Tuple>& rows) {
  for (const Tuple& row : rows)
    tx.tx->put(encode_key_for_store(h, row, {}), encode_val_for_store(h, row));
}

Tuple T(std::initializer_list<DataValue> v) { return Tuple(v); }
DataValue I(std::int64_t i) { return DataValue::from_int(i); }

struct Case {
  const char* script;
  const char* rows;
};

constexpr const char* kChain = "edge[a, b] <- [[1, 2], [2, 3], [3, 4]]; ";
constexpr const char* kCycle = "edge[a, b] <- [[1, 2], [2, 3], [3, 1]]; ";
constexpr const char* kTc = "path[x, y] := edge[x, y]; path[x, y] := path[x, z], edge[z, y]; ";

std::string S(std::string a, std::string b = "", std::string c = "") { return a + b + c; }

TEST(Evaluate, InlinePrograms) {
  MemStorageEngine engine;
  ScriptTx tx;
  tx.tx = engine.transact(false);
  const std::pair<std::string, std::string> cases[] = {
      {"?[x] := x in [1, 2, 3]", "[[1], [2], [3]]"},
      {"?[x, y] := x in [1, 2], y in ['a', 'b']",
       "[[1, \"a\"], [1, \"b\"], [2, \"a\"], [2, \"b\"]]"},
      {"?[] <- [[1, 2], [3, 4]]", "[[1, 2], [3, 4]]"},
      {"?[x] := x = 1, x = 2", "[]"},
      {"?[x, y] := x in [1, 2], y = x * 10", "[[1, 10], [2, 20]]"},
      // Joins on shared variables, filters, repeated head variables.
      {S(kChain, "?[a, c] := edge[a, b], edge[b, c]"), "[[1, 3], [2, 4]]"},
      {S(kChain, "?[a, a] := edge[a, _], a > 1"), "[[2, 2], [3, 3]]"},
      // Mixed numeric kinds: a join compares values (Int 1 is not Float 1.0), a filter compares
      // numbers; nulls join with nulls.
      {"a[x] <- [[1], [2]]; b[x] <- [[1.0], [2]]; ?[x] := a[x], b[x]", "[[2]]"},
      {"?[x, y] := x in [1, 2], y in [1.0, 3.0], x == y", "[[1, 1]]"},
      {"a[x] <- [[null], [1]]; b[x] <- [[null]]; ?[x] := a[x], b[x]", "[[null]]"},
      {"a[x] <- [[null], [1]]; b[x] <- [[null]]; ?[x] := a[x], not b[x]", "[[1]]"},
      {"a[x] <- [[1]]; b[x] <- []; ?[x] := a[x], not b[x]", "[[1]]"},
      {"a[x] <- [[1]]; b[x] <- []; ?[x] := a[x], b[x]", "[]"},
      // Transitive closure on a chain and a cycle, with and without a bound start.
      {S(kChain, kTc, "?[x, y] := path[x, y]"), "[[1, 2], [1, 3], [1, 4], [2, 3], [2, 4], [3, 4]]"},
      {S(kCycle, kTc, "?[x, y] := path[x, y]"),
       "[[1, 1], [1, 2], [1, 3], [2, 1], [2, 2], [2, 3], [3, 1], [3, 2], [3, 3]]"},
      {S(kChain, kTc, "?[y] := path[2, y]"), "[[3], [4]]"},
      {S(kCycle, kTc, "?[y] := path[1, y]"), "[[1], [2], [3]]"},
      {S(kChain, kTc, "?[y] := path[2, y] :disable_magic_rewrite true"), "[[3], [4]]"},
      // Negation, also of a rule of a lower stratum and over several strata.
      {S(kChain, "?[a] := edge[a, _], not edge[_, a]"), "[[1]]"},
      {S(kChain, kTc, "?[x, y] := edge[x, _], edge[_, y], not path[x, y]"),
       "[[2, 2], [3, 2], [3, 3]]"},
      {"?[x] := x in [1, 2, 3], not r[x]; r[x] := x in [2], not s[x]; s[x] := x = 5", "[[1], [3]]"},
      // Aggregations: normal, meet in recursion, over empty input.
      {S(kChain, "?[count(a)] := edge[a, _]"), "[[3]]"},
      {"?[k, sum(v), collect(v)] := x in [[1, 2], [1, 3], [2, 5]], k = first(x), v = last(x)",
       "[[1, 5, [2, 3]], [2, 5, [5]]]"},
      // Groups first in key order, then a key out of order, over two rules of one head.
      {"?[k, sum(v), count(v)] := x in [[1, 2], [1, 3], [2, 5], [1, 4], [3, 1]], k = first(x), "
       "v = last(x); ?[k, sum(v), count(v)] := x in [[4, 1], [2, 2]], k = first(x), v = last(x)",
       "[[1, 9, 3], [2, 7, 2], [3, 1, 1], [4, 1, 1]]"},
      {"?[count(x)] := x in []", "[[0]]"},
      {"?[k, count(x)] := x in [], k = 1", "[]"},
      {"?[min(x)] := x in []", "[[null]]"},
      {"w[a, b, c] <- [[1, 2, 1.0], [2, 3, 1.0], [1, 3, 5.0], [3, 4, 1.0]]; "
       "d[to, min(c)] := w[1, to, c]; d[to, min(c)] := d[mid, c1], w[mid, to, c2], c = c1 + c2; "
       "?[to, c] := d[to, c]",
       "[[2, 1], [3, 2], [4, 3]]"},
      // Limits, offsets and sorting. Floats display in their shortest form.
      {"?[a] := a in [5, 4, 3, 2, 1] :limit 3", "[[3], [4], [5]]"},
      {"?[a] := a in [5, 4, 3, 2, 1] :limit 2 :offset 1", "[[3], [4]]"},
      {"?[a] := a in [5, 4, 3, 2, 1] :offset 3", "[[4], [5]]"},
      {"?[a] := a in [5, 4, 3, 2, 1] :limit 0", "[]"},
      {"?[a] := a in [5, 4, 3, 2, 1] :sort -a :limit 2", "[[5], [4]]"},
      {"?[a] := a in [5, 4, 3, 2, 1] :sort -a :offset 1 :limit 2", "[[4], [3]]"},
      {"?[a] := a in [5, 4, 3] :sort a :offset 5", "[]"},
      {"?[a, b] := x in [[1, 'b'], [2, 'a'], [1, 'a']], a = first(x), b = last(x) :sort -a, b",
       "[[2, \"a\"], [1, \"a\"], [1, \"b\"]]"},
      // A limited entry that shares its stratum with a recursion still gives exactly the limit.
      {S(kChain, kTc, "?[x, y] := path[x, y] :limit 2"), "[[1, 2], [2, 3]]"},
      {S(kChain, kTc, "?[x, y] := path[x, y] :limit 4 :offset 1"),
       "[[1, 3], [2, 3], [2, 4], [3, 4]]"},
      // Assertions.
      {"?[x] := x in [] :assert none", "[]"},
      {"?[x] := x in [1] :assert none",
       "error eval::assert_none_failure: The query is asserted to return no result, but a tuple "
       "[1] is found"},
      {"?[x] := x in [] :assert some",
       "error eval::assert_some_failure: The query is asserted to return some results, but "
       "returned none"},
      // Errors of evaluation.
      {"?[x] := x in [1, 'a'], x > 0", "error eval::throw: Evaluation of expression failed"},
      {"?[x] := x in 5", "error eval::invalid_spread_unif: Invalid spread unification"},
      {"?[x] := x in [1, 2], x + 1",
       "error eval::predicate_not_bool: Found value 2 where a boolean value is expected"},
      {"?[x, c] := n[x, c]; n[x, count(y)] := x in [1], y = 1; n[x, count(y)] := n[x, y]",
       "error eval::unstratifiable: Query is unstratifiable"},
  };
  for (const auto& [script_text, rows] : cases) {
    std::string got = run(tx, script_text);
    if (std::string_view(rows).starts_with("error") && got.starts_with("error")) {
      EXPECT_EQ(got.substr(0, got.find(':', 6)),
                std::string(rows).substr(0, std::string(rows).find(':', 6)))
          << script_text << "\n"
          << got;
    } else {
      EXPECT_EQ(got, rows) << script_text;
    }
  }
}

class StoredEval : public ::testing::TestWithParam<bool> {};

TEST_P(StoredEval, JoinsNegationIndicesAndTimeTravel) {
  TestDb db(GetParam());
  db.run([](ScriptTx& tx) {
    StoredRelationMetadata edge{{column("a")}, {column("b")}};
    put_rows(tx, create_relation(tx, Symbol("edge"), edge),
             {T({I(1), I(2)}), T({I(2), I(3)}), T({I(3), I(4)}), T({I(4), DataValue()})});
    StoredRelationMetadata hist{{column("k"), column("at", ColTypeKind::Validity)}, {column("v")}};
    put_rows(tx, create_relation(tx, Symbol("hist"), hist),
             {T({I(1), DataValue::validity(10, true), I(100)}),
              T({I(1), DataValue::validity(20, true), I(200)}),
              T({I(1), DataValue::validity(30, false), I(0)}),
              T({I(2), DataValue::validity(15, true), I(7)})});
    StoredRelationMetadata bad{{column("k"), column("at", ColTypeKind::Validity, true)}, {}};
    create_relation(tx, Symbol("bad"), bad);
    create_relation(tx, Symbol("hidden"), StoredRelationMetadata{{column("k")}, {}});
    set_access_level(tx, Symbol("hidden"), AccessLevel::Hidden);
  });
  auto tx = db.begin(false);
  const std::pair<std::string, std::string> cases[] = {
      {"?[a, c] := *edge[a, b], *edge[b, c]", "[[1, 3], [2, 4], [3, null]]"},
      {"?[b] := *edge[2, b]", "[[3]]"},
      {"?[a] := *edge[a, 3]", "[[2]]"},
      {"?[a] := *edge{a, b: 4}", "[[3]]"},
      {"?[a] := *edge[a, _], not *edge[_, a]", "[[1]]"},
      {"?[a] := *edge[a, b], is_null(b)", "[[4]]"},
      {"?[x, y] := path[x, y]; path[x, y] := *edge[x, y], not is_null(y); "
       "path[x, y] := path[x, z], *edge[z, y], not is_null(y) :limit 3",
       "[[1, 2], [2, 3], [3, 4]]"},
      {"?[count(a)] := *edge[a, _]", "[[4]]"},
      // Time travel at several validity points, retractions hide the key.
      {"?[k, v] := *hist[k, _, v @ 12]", "[[1, 100]]"},
      {"?[k, v] := *hist[k, _, v @ 25]", "[[1, 200], [2, 7]]"},
      {"?[k, v] := *hist[k, _, v @ 35]", "[[2, 7]]"},
      {"?[k, v] := *hist[k, _, v @ 5]", "[]"},
      // A negated join over a time-travel scan.
      {"?[k] := k in [1, 2, 3], not *hist[k, _, _ @ 35]", "[[1], [3]]"},
      {"?[k] := k in [1, 2, 3], not *hist[k, _, _ @ 12]", "[[2], [3]]"},
      {"?[k] := *bad[k, _ @ 12]",
       "error eval::invalid_time_travel: Invalid time travel on relation bad"},
      {"?[k] := *hidden[k]",
       "error tx::insufficient_access_level: Insufficient access level hidden for reading rows on "
       "stored relation 'hidden'"},
  };
  for (const auto& [script_text, rows] : cases)
    EXPECT_EQ(run(*tx, script_text), rows) << script_text;
}

// Joins that probe one stored relation many times read it into memory once it is read whole:
// the rows under each probe, point lookups, non-key columns of a probe and the order under a
// limit stay those of the storage's reads.
TEST_P(StoredEval, ManyProbesOfOneRelation) {
  TestDb db(GetParam());
  db.run([](ScriptTx& tx) {
    std::vector<Tuple> next, pairs;
    for (std::int64_t i = 0; i < 300; ++i) {
      next.push_back(T({I(i), I(i + 1)}));
      for (std::int64_t j = 0; j < 3; ++j) pairs.push_back(T({I(i), I(j), I(i * j)}));
    }
    put_rows(tx, create_relation(tx, Symbol("next"), {{column("a")}, {column("b")}}), next);
    put_rows(tx, create_relation(tx, Symbol("pairs"), {{column("a"), column("j")}, {column("p")}}),
             pairs);
  });
  auto tx = db.begin(false);
  const std::pair<std::string, std::string> cases[] = {
      {"r[b] := *next[0, b]; r[c] := r[b], *next[b, c]; ?[count(c)] := r[c]", "[[300]]"},
      {"r[b] := *next[0, b]; r[c] := r[b], *next[b, c]; ?[c] := r[c], c > 297",
       "[[298], [299], [300]]"},
      {"r[b] := *next[0, b]; r[c] := r[b], *next[b, c]; ?[c] := r[c] :limit 2", "[[1], [2]]"},
      {"?[count(a)] := a in int_range(400), b = a + 1, *next[a, b]", "[[300]]"},
      {"?[count(a)] := a in int_range(400), b = a + 2, *next[a, b]", "[[0]]"},
      {"?[sum(p)] := a in int_range(400), *pairs[a, j, p]", "[[134550]]"},
      {"?[count(a)] := a in int_range(400), *pairs[a, 2, p], p == 2 * a", "[[300]]"},
      {"?[a, j] := a in int_range(400), *pairs[a, j, p], p == 597", "[]"},
      {"?[a, j, p] := a in int_range(400), *pairs[a, j, p], a > 298",
       "[[299, 0, 0], [299, 1, 299], [299, 2, 598]]"},
  };
  for (const auto& [script_text, rows] : cases)
    EXPECT_EQ(run(*tx, script_text), rows) << script_text;
}

// A relation docs(id => text) with a full-text index "fts" over text.
void make_docs(ScriptTx& tx, const std::vector<std::pair<std::int64_t, std::string>>& docs) {
  RelationHandle base =
      create_relation(tx, Symbol("docs"), StoredRelationMetadata{{column("id")}, {column("text")}});
  RelationHandle index = create_index_relation(
      tx, "docs", "fts", {column("word"), column("src_id")},
      {column("offset_from"), column("offset_to"), column("position"), column("total_length")});
  FtsIndexManifest manifest{"docs", "fts", "text", TokenizerConfig{"Whitespace", {}}, {}};
  base.fts_indices.emplace("fts", FtsIndexEntry{index, manifest});
  put_relation_handle(tx, base, false);
  auto pipeline = build_token_pipeline(manifest.tokenizer, {});
  BytecodeList code = compile_index_expr("text", base.metadata);
  std::vector<DataValue> stack;
  for (const auto& [id, text] : docs) {
    Tuple row{I(id), DataValue::str(text)};
    put_rows(tx, base, {row});
    fts_put_document(tx, row, IndexExtractor{code, &stack}, *pipeline, 1, index);
  }
}

TEST_P(StoredEval, FullTextSearch) {
  TestDb db(GetParam());
  db.run([](ScriptTx& tx) {
    make_docs(tx, {{1, "red apple"}, {2, "green apple pie"}, {3, "red car"}, {4, "blue sky"}});
  });
  auto tx = db.begin(false);
  const std::pair<std::string, std::string> cases[] = {
      {"?[id] := ~docs:fts{id | query: 'apple', k: 10}", "[[1], [2]]"},
      {"?[id, text] := ~docs:fts{id, text | query: 'red', k: 10, filter: id > 1}",
       "[[3, \"red car\"]]"},
      {"?[id] := q = 'sky', ~docs:fts{id | query: q, k: 1}", "[[4]]"},
      {"?[id] := id in [1, 3], ~docs:fts{id | query: 'red', k: 10}", "[[1], [3]]"},
      {"?[id, s] := ~docs:fts{id | query: 'pie', k: 1, score_kind: 'tf', bind_score: s}, s > 0",
       "[[2, 1]]"},
      // Refusals of the search atom itself.
      {"?[id] := ~docs:nope{id | query: 'a', k: 1}",
       "error eval::hnsw_index_not_found: Index nope not found on relation docs"},
      {"?[id] := ~docs:fts{id, colour | query: 'a', k: 1}",
       "error eval::named_field_not_found: stored relation 'docs' does not have field 'colour'"},
      {"?[id] := ~docs:fts{id | query: 'a'}",
       "error parser::hnsw_query_required: Field `k` is required for HNSW search"},
      {"?[id] := ~docs:fts{id | query: 'a', k: 0}",
       "error parser::expected_int_for_hnsw_k: Expected positive integer for `k`"},
      {"?[id] := ~docs:fts{id | query: 'a', k: 2, score_kind: 'TF'}",
       "error : Unknown score kind for FTS: TF"},
      {"?[id] := ~docs:fts{id | query: 'a', k: 2, colour: 1}",
       "error : Unknown parameters for FTS: [\"colour\"]"},
      {"?[id] := ~docs:fts{id | query: q, k: 2}",
       "error eval::unbound_variable: Atom contains unbound variable, or rule contains no variable "
       "at all"},
  };
  for (const auto& [script_text, rows] : cases)
    EXPECT_EQ(run(*tx, script_text), rows) << script_text;
}

INSTANTIATE_TEST_SUITE_P(Engines, StoredEval, ::testing::Values(false, true),
                         drelm::test::engine_name);

TEST(Evaluate, CancellationAndTimeout) {
  MemStorageEngine engine;
  ScriptTx tx;
  tx.tx = engine.transact(false);
  // An endless recursion ends with eval::killed once the time-out passes.
  const char* endless = "n[x] := x = 0; n[y] := n[x], y = x + 1; ?[x] := n[x] :timeout 0.2";
  EXPECT_EQ(run(tx, endless), "error eval::killed: Running query is killed before completion");
  EXPECT_EQ(QueryWatchdog::instance().pending(), 0u);
  // A cancelled flag stops a query at once; a finished query leaves no deadline behind.
  auto flag = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(run(tx, "?[x] := x in [1, 2]", flag),
            "error eval::killed: Running query is killed before completion");
  EXPECT_EQ(run(tx, "?[x] := x in [1, 2] :timeout 100"), "[[1], [2]]");
  EXPECT_EQ(QueryWatchdog::instance().pending(), 0u);
  // Handed to the caller, the deadline stays armed past the evaluation (for the writes).
  {
    std::optional<WatchdogTicket> deadline;
    ParsedScript parsed =
        parse_script("?[x] := x in [1, 2] :timeout 100", {}, test_fixed_rules(), kTestNow);
    PreparedQuery prepared = prepare_query_program(tx, require_single_program(std::move(parsed)));
    QueryRows r = run_prepared_query(tx, std::move(prepared), nullptr, &deadline);
    EXPECT_EQ(rows_text(r.rows), "[[1], [2]]");
    EXPECT_TRUE(deadline.has_value());
    EXPECT_EQ(QueryWatchdog::instance().pending(), 1u);
  }
  EXPECT_EQ(QueryWatchdog::instance().pending(), 0u);
}

// With the level on, the evaluation writes its debug and trace records under its two targets;
// with it off (as the evaluation runs everywhere else in these tests) it writes nothing.
TEST(Evaluate, LogRecordsWhenTheLevelIsOn) {
  std::ostringstream said;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(said);
  sink->set_pattern("%n %l %v");
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, std::vector<spdlog::sink_ptr>>> kept;
  for (const char* target : {"drelm::query::eval", "drelm::query::ra"}) {
    auto log = named_logger(target);
    kept.emplace_back(log, log->sinks());
    log->sinks() = {sink};
  }
  auto set_level = [&](spdlog::level::level_enum level) {
    for (auto& [log, sinks] : kept) log->set_level(level);
  };
  MemStorageEngine engine;
  ScriptTx tx;
  tx.tx = engine.transact(false);
  const char* scripts[] = {
      // Recursion over a cycle: delta runs, rederived rows, a second stratum for the count.
      "edge[a, b] <- [[1, 2], [2, 3], [3, 1]]; path[x, y] := edge[x, y]; "
      "path[x, y] := path[x, z], edge[z, y]; ?[x, count(y)] := path[x, y]",
      // A body that reads its own rule twice runs whole; so does a meet aggregation's.
      "e[a, b] <- [[1, 2], [2, 3]]; p[x, y] := e[x, y]; p[x, y] := p[x, z], p[z, y]; "
      "m[x, min(y)] := p[x, y]; m[x, min(y)] := m[x, z], m[z, y]; ?[x, y] := m[x, y]",
      // Joined on a column that is not the right side's first: the right side is read whole.
      "e[a, b] <- [[1, 2], [3, 2]]; ?[a, c] := e[a, b], e[c, b]",
      // Filters that fail on a row of a rule's store read as the right side of a join, on no
      // column and on a prefix: neither writes a record of the row.
      "e[a, b] <- [[1, '点é🙂']]; ?[a] := e[a, b], b + 1 > 0",
      "e[a, b] <- [[1, 'x']]; f[a, b] <- [[1, '字']]; ?[a] := e[a, c], f[a, b], b + 1 > 0",
      // A closure beside a rule of its stratum that reads only an earlier one.
      "g[a, b] <- [[1, 2], [2, 3], [3, 4]]; reach[x, y] := g[x, y]; "
      "reach[x, y] := reach[x, z], g[z, y]; src[x] := g[x, _]; ?[x, y] := reach[x, y], src[x]",
  };
  set_level(spdlog::level::off);
  for (const char* script : scripts) run(tx, script);
  EXPECT_EQ(said.str(), "");
  set_level(spdlog::level::trace);
  for (const char* script : scripts) run(tx, script);
  set_level(spdlog::level::err);
  for (auto& [log, sinks] : kept) log->sinks() = sinks;
  const std::string text = said.str();
  const char* records[] = {
      "drelm::query::eval debug stratum 0\n",
      "drelm::query::eval debug epoch 1\n",
      "drelm::query::eval debug initial calculation for rule path.0\n",
      "drelm::query::eval debug initial calculation for rule path.1\n",
      "drelm::query::eval debug with delta path for rule path.1\n",
      "drelm::query::eval debug complete rule for rule p.1\n",
      "drelm::query::eval debug initial calculation for rule m.0\n",
      "drelm::query::eval debug complete run for rule m.1\n",
      "drelm::query::eval debug Calculation for normal aggr rule ?.0\n",
      "drelm::query::eval trace item for path.0: [1, 2] at 0\n",
      "drelm::query::eval trace item for path.1: [1, 3] at 1\n",
      ", rederived\n",
      "drelm::query::eval trace item for ?.0: [1, 2] at 0\n",
      "drelm::query::eval trace item for m.0: [1, 2] at 0\n",
      "drelm::query::eval trace delta for path: true\n",
      "drelm::query::eval trace delta for path: false\n",
      "drelm::query::eval trace {path: EpochStore { rows: 9, has_delta: false }}\n",
      "drelm::query::ra debug using materialized join\n",
  };
  for (const char* record : records) EXPECT_NE(text.find(record), std::string::npos) << record;
  // Every later epoch of the closure runs path.1 against each store it reads, edge's empty delta
  // included, and records the outcome of every group, edge's too though it reads nothing.
  auto times = [&](std::string_view record) {
    std::size_t n = 0;
    for (auto at = text.find(record); at != std::string::npos; at = text.find(record, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(times("debug with delta edge for rule path.1\n"),
            times("debug with delta path for rule path.1\n"));
  EXPECT_GE(times("debug with delta edge for rule path.1\n"), 2u);
  // Each epoch of a stratum records the outcome of every group of it, also of one that reads no
  // changed store (the rewritten src, in the stratum of the rewritten reach).
  EXPECT_EQ(times("trace delta for src|Mb: "), times("trace delta for reach|Mff: "));
  EXPECT_GE(times("trace delta for src|Mb: false\n"), 3u);
  EXPECT_EQ(text.find("点é🙂"), std::string::npos);
  EXPECT_EQ(text.find("字"), std::string::npos);
  // The compiled rule of the aggregation, in its debug form: a scan of path's store.
  EXPECT_NE(text.find("drelm::query::eval trace TempStore"), std::string::npos);
  if (HasFailure()) ADD_FAILURE() << text;
}

TEST(Watchdog, OneThreadServesManyDeadlines) {
  QueryWatchdog dog;
  auto now = QueryWatchdog::Clock::now();
  auto a = std::make_shared<std::atomic<bool>>(false);
  auto b = std::make_shared<std::atomic<bool>>(false);
  auto c = std::make_shared<std::atomic<bool>>(false);
  auto ta = dog.watch(now + std::chrono::milliseconds(20), a);
  std::optional<WatchdogTicket> tb;
  tb.emplace(dog.watch(now + std::chrono::milliseconds(30), b));
  auto tc = dog.watch(now + std::chrono::hours(1), c);
  tb.reset();  // ended before its deadline
  while (!a->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_FALSE(b->load());
  EXPECT_FALSE(c->load());
  EXPECT_EQ(dog.pending(), 1u);
}

}  // namespace
}  // namespace drelm::testing
