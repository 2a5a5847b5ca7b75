// Generated programs over random edge relations, answered by the engine and by SQLite through
// equivalent SQL (recursive common table expressions, GROUP BY, NOT EXISTS); the answers must
// be equal. A failure names the generator's seed.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <random>

#include "parse/parse_test_print.hpp"
#include "query/eval.hpp"
#include "runtime/catalogue.hpp"
#include "runtime/stored_rows.hpp"
#include "runtime/test_support.hpp"

namespace drelm::testing {
namespace {

using Rows = std::vector<std::vector<std::int64_t>>;

// One query in both languages over the same edge relation e. The test compares sorted row lists,
// so the two texts must give the same columns in the same order and the SQL must return each row
// once. In the engine's text every read of e has to be spelled "e[" at the start of a word,
// because the stored variant finds them by that spelling.
struct Template {
  const char* name;
  const char* drelm;  // "{s}" stands for the start node
  const char* sql;
};

// The SQL gets its set semantics from DISTINCT, UNION or GROUP BY; the edge-back query needs none,
// since the edges are unique. In "hops to each node" the SQL recursion counts steps, so on a cycle
// it would never end without r.n < 64. The test makes at most 61 nodes, so a shortest walk has at
// most 61 edges and the bound cuts off no answer; a larger graph needs a larger bound.
const Template kTemplates[] = {
    {"two hops", "?[a, c] := e[a, b], e[b, c]",
     "SELECT DISTINCT x.a, y.b FROM e x JOIN e y ON x.b = y.a"},
    {"closure", "p[a, b] := e[a, b]; p[a, c] := p[a, b], e[b, c]; ?[a, b] := p[a, b]",
     "WITH RECURSIVE p(a, b) AS (SELECT a, b FROM e UNION SELECT p.a, e.b FROM p JOIN e ON p.b = "
     "e.a) SELECT a, b FROM p"},
    {"reachable from a start", "p[a, b] := e[a, b]; p[a, c] := p[a, b], e[b, c]; ?[y] := p[{s}, y]",
     "WITH RECURSIVE r(y) AS (SELECT b FROM e WHERE a = {s} UNION SELECT e.b FROM r JOIN e ON "
     "r.y = e.a) SELECT y FROM r"},
    {"sources", "?[a] := e[a, _], not e[_, a]",
     "SELECT DISTINCT a FROM e x WHERE NOT EXISTS (SELECT 1 FROM e y WHERE y.b = x.a)"},
    {"out degree", "?[a, count(b)] := e[a, b]", "SELECT a, COUNT(*) FROM e GROUP BY a"},
    {"paths of two by start", "?[a, count(c)] := e[a, b], e[b, c]",
     "SELECT x.a, COUNT(*) FROM e x JOIN e y ON x.b = y.a GROUP BY x.a"},
    {"unreachable",
     "n[x] := e[x, _]; n[x] := e[_, x]; p[a, b] := e[a, b]; p[a, c] := p[a, b], e[b, c]; "
     "?[x] := n[x], not p[{s}, x]",
     "WITH RECURSIVE r(y) AS (SELECT b FROM e WHERE a = {s} UNION SELECT e.b FROM r JOIN e ON "
     "r.y = e.a), n(x) AS (SELECT a FROM e UNION SELECT b FROM e) SELECT x FROM n WHERE x NOT IN "
     "(SELECT y FROM r)"},
    {"hops to each node",
     "d[y, min(n)] := e[{s}, y], n = 1; d[y, min(n)] := d[x, m], e[x, y], n = m + 1; "
     "?[y, n] := d[y, n]",
     "WITH RECURSIVE r(y, n) AS (SELECT b, 1 FROM e WHERE a = {s} UNION SELECT e.b, r.n + 1 FROM "
     "r JOIN e ON r.y = e.a WHERE r.n < 64) SELECT y, MIN(n) FROM r GROUP BY y"},
    {"nodes with an edge back", "?[a, b] := e[a, b], e[b, a], a < b",
     "SELECT x.a, x.b FROM e x JOIN e y ON x.b = y.a AND x.a = y.b WHERE x.a < x.b"},
    {"count of distinct successors over two hops",
     "s[a, c] := e[a, b], e[b, c]; ?[a, count(c)] := s[a, c]",
     "SELECT a, COUNT(*) FROM (SELECT DISTINCT x.a AS a, y.b AS c FROM e x JOIN e y ON x.b = y.a) "
     "GROUP BY a"},
    {"a range of starts", "?[a, b] := e[a, b], a >= {s}, a < {s} + 20",
     "SELECT DISTINCT a, b FROM e WHERE a >= {s} AND a < {s} + 20"},
    {"two hops under a bound on either side", "?[a, c] := e[a, b], e[b, c], a <= 30.5, c > {s}",
     "SELECT DISTINCT x.a, y.b FROM e x JOIN e y ON x.b = y.a WHERE x.a <= 30.5 AND y.b > {s}"},
};

// Searches from the beginning after each replacement until no marker is left, which ends because
// the digits put in never contain one. With s = 7, "a >= {s}, a < {s} + 20" becomes "a >= 7, a < 7
// + 20".
std::string replace_start(std::string text, std::int64_t s) {
  for (std::size_t p; (p = text.find("{s}")) != std::string::npos;)
    text.replace(p, 3, std::to_string(s));
  return text;
}

// A statement that fails to prepare records a test failure and leaves stmt null; stepping it then
// yields no row, and the result is empty. EXPECT is used because ASSERT cannot return from a
// function with a result.
Rows sqlite_rows(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  Rows out;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::vector<std::int64_t> row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i)
      row.push_back(sqlite3_column_int64(stmt, i));
    out.push_back(std::move(row));
  }
  // Must come before the caller closes the database, since sqlite3_close refuses while a statement
  // is still open.
  sqlite3_finalize(stmt);
  // Neither side promises a row order, so both are sorted. Duplicates stay, so a row returned
  // twice shows up as a difference.
  std::ranges::sort(out);
  return out;
}

Rows engine_rows(const ScriptTx& tx, const std::string& text) {
  QueryRows r = run_query_program(tx, require_single_program(script(text)), nullptr);
  Rows out;
  for (const Tuple& t : r.rows) {
    std::vector<std::int64_t> row;
    // A number not held as an integer goes through a double and loses any fraction, so that both
    // sides compare as 64-bit integers.
    for (const DataValue& v : t)
      row.push_back(v.is_int() ? v.get_int() : static_cast<std::int64_t>(v.get_num().as_f64()));
    out.push_back(std::move(row));
  }
  std::ranges::sort(out);
  return out;
}

TEST(Differential, EngineAgreesWithSqlite) {
  constexpr int kPrograms = 300;
  for (int seed = 1; seed <= kPrograms; ++seed) {
    // All random choices of a program come from this one generator, so adding or reordering draws
    // changes what a reported seed stands for.
    std::mt19937_64 rng(static_cast<std::uint64_t>(seed));
    // The seeds walk the twelve templates in turn, giving each 25 of the 300 programs; seed 1
    // takes index 1 and seed 12 index 0.
    const Template& t = kTemplates[static_cast<std::size_t>(seed) % std::size(kTemplates)];
    std::size_t n_edges = 1 + rng() % 500;
    std::int64_t n_nodes = 2 + static_cast<std::int64_t>(rng() % 60);
    // The set drops repeated pairs, which the COUNT(*) queries rely on because the SQL table has
    // no unique key. The graph can therefore have fewer than n_edges edges: with two nodes, at
    // most four.
    std::set<std::pair<std::int64_t, std::int64_t>> edges;
    for (std::size_t i = 0; i < n_edges; ++i)
      edges.emplace(static_cast<std::int64_t>(rng() % n_nodes),
                    static_cast<std::int64_t>(rng() % n_nodes));
    // The smallest node with an outgoing edge. The set is never empty, as n_edges is at least 1.
    std::int64_t start = edges.begin()->first;
    bool stored = rng() % 2 == 0;

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    sqlite3_exec(db, "CREATE TABLE e(a INTEGER, b INTEGER)", nullptr, nullptr, nullptr);
    std::string insert = "INSERT INTO e VALUES ";
    std::string data = "[";
    for (const auto& [a, b] : edges) {
      // More than the opening bracket means a pair is already written, so both texts need a comma.
      // Edges (0,1) and (2,0) give "(0,1),(2,0)" and "[[0,1],[2,0]]".
      if (data.size() > 1) {
        insert += ",";
        data += ",";
      }
      insert += "(" + std::to_string(a) + "," + std::to_string(b) + ")";
      data += "[" + std::to_string(a) + "," + std::to_string(b) + "]";
    }
    data += "]";
    sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr);

    // A third of the programs over stored edges read them from RocksDB, some of each template.
    test::TestDb store(stored && (seed / static_cast<int>(std::size(kTemplates))) % 3 == 1);
    std::string program = replace_start(t.drelm, start);
    if (stored) {
      store.run([&](ScriptTx& tx) {
        ColumnDef a{"a", NullableColType{ColType::simple(ColTypeKind::Int), false}, {}};
        ColumnDef b{"b", NullableColType{ColType::simple(ColTypeKind::Int), false}, {}};
        RelationHandle h = create_relation(tx, Symbol("e"), StoredRelationMetadata{{a, b}, {}});
        for (const auto& [x, y] : edges) {
          Tuple row{DataValue::from_int(x), DataValue::from_int(y)};
          tx.tx->put(encode_key_for_store(h, row, {}), encode_val_for_store(h, row));
        }
      });
      // Every application of e reads the stored relation.
      std::string out;
      for (std::size_t i = 0; i < program.size(); ++i) {
        // Keeps a longer name that merely ends in e from being taken for the relation.
        bool word_start = i == 0 || !(std::isalnum(static_cast<unsigned char>(program[i - 1])) ||
                                      program[i - 1] == '_');
        if (word_start && program.compare(i, 2, "e[") == 0) out += "*";
        out += program[i];
      }
      program = out;
    } else {
      // The inline variant defines e as a rule of constant rows, so the template's own text stays
      // unchanged.
      program = "e[a, b] <- " + data + "; " + program;
    }
    auto tx = store.begin(false);
    Rows got;
    try {
      got = engine_rows(*tx, program);
    } catch (const ErrorReport& e) {
      ADD_FAILURE() << "seed " << seed << " (" << t.name << "): " << e.message() << "\n" << program;
      // The continue skips the close further down, so the connection is closed here too; the
      // remaining seeds still run.
      sqlite3_close(db);
      continue;
    }
    Rows want = sqlite_rows(db, replace_start(t.sql, start));
    sqlite3_close(db);
    EXPECT_EQ(got, want) << "seed " << seed << " (" << t.name << ", " << edges.size() << " edges, "
                         << (stored ? "stored" : "inline") << ")";
  }
}

}  // namespace
}  // namespace drelm::testing
