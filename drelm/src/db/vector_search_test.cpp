// Vector searches through scripts on both engines against a brute-force reference: with ef at
// least the number of rows a search reaches every node, so its answers are the true nearest,
// and each distance must be the one measured element by element in single precision, to the
// bit. Clustered vectors, keys of Chinese and emoji text, a filter, a radius, k below and above
// what passes them; columns holding lists of vectors, in both build orders; searches beside
// one-row writes, each answering as its own state's rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "catalog/relation_handle.hpp"
#include "data/memcmp.hpp"
#include "data/value_msgpack.hpp"
#include "drelm/db.hpp"
#include "runtime/catalogue.hpp"
#include "runtime/hnsw_graph.hpp"
#include "runtime/stored_rows.hpp"
#include "storage/rocks.hpp"

namespace drelm {
namespace {

constexpr int kRows = 300, kDim = 24;

struct Point {
  std::string key;
  std::int64_t n;
  std::vector<float> v;
};

// Reproducible values from the engine's raw output (the distributions differ between libraries).
float draw(std::mt19937& rng, int spread) {
  return static_cast<float>(static_cast<int>(rng() % (2 * spread + 1)) - spread) / 1000.0f;
}

double l2(const std::vector<float>& a, const std::vector<float>& b) {
  float s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const float d = a[i] - b[i];
    s += d * d;
  }
  return static_cast<double>(s);
}

class VectorSearch : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(std::getenv("HOME")) / ("vs-" + std::string(GetParam()));
    std::filesystem::remove_all(dir_);
    auto opened = open_database(GetParam(), dir_.string());
    ASSERT_TRUE(opened) << opened.error().message();
    db_.emplace(std::move(*opened));
  }
  NamedRows run(std::string_view script, Params params = {}, bool read_only = false) {
    auto result = db_->run_script(script, std::move(params), read_only);
    if (!result) ADD_FAILURE() << script << ": " << result.error().message_with_causes();
    return result ? std::move(*result) : NamedRows{};
  }

  // What the stored rows of the HNSW index `index` (over a relation keyed by one String column
  // k) break of the graph's promises (hnsw.hpp, hnsw_graph.hpp): each layer's nodes are on every
  // layer below it, and the marker row names the top; each link row has its reverse row, live
  // or trimmed, between nodes of its layer; each self row counts its node's live links; and
  // every node of each layer is reachable from the entry point (the first node of the top layer)
  // over live links of that layer. Also the nodes of layer 0.
  struct GraphCheck {
    std::set<std::string> bottom;
    std::vector<std::string> faults;
  };
  GraphCheck check_graph(const std::string& index) {
    using Node = std::tuple<std::string, std::int64_t, std::int64_t>;
    struct Layer {
      std::map<Node, double> count;                // by node, from its self row
      std::map<Node, std::map<Node, bool>> links;  // from, to: live
    };
    std::map<std::int64_t, Layer> layers;
    const NamedRows rows =
        run("?[layer, fr_k, fr__field, fr__sub_idx, to_k, to__field, to__sub_idx, dist, "
            "ignore_link] := *" +
                index +
                "{layer, fr_k, fr__field, fr__sub_idx, to_k, to__field, to__sub_idx, dist, "
                "ignore_link}, layer <= 0",
            {}, true);
    for (const auto& r : rows.rows) {
      const Node from{r[1].get_str(), r[2].get_int(), r[3].get_int()};
      const Node to{r[4].get_str(), r[5].get_int(), r[6].get_int()};
      Layer& l = layers[r[0].get_int()];
      if (from == to) {
        l.count[from] = r[7].get_float();
      } else {
        l.links[from][to] = !r[8].get_bool();
      }
    }
    GraphCheck out;
    auto fault = [&](std::int64_t layer, const std::string& what) {
      out.faults.push_back("layer " + std::to_string(layer) + ": " + what);
    };
    auto name = [](const Node& n) { return std::get<0>(n); };
    if (layers.empty()) return out;
    for (const auto& [n, c] : layers[0].count) out.bottom.insert(name(n));
    const std::int64_t top = layers.begin()->first;
    const NamedRows marker = run("?[dist] := *" + index + "{layer: 1, dist}", {}, true);
    if (marker.rows.size() != 1 || marker.rows[0][0] != DataValue::from_int(top))
      fault(top, "the marker row does not name the top layer");
    const Node entry = layers.begin()->second.count.begin()->first;
    for (const auto& [layer, l] : layers) {
      if (layer < 0) {
        for (const auto& [n, c] : l.count)
          if (!layers[layer + 1].count.contains(n)) fault(layer, name(n) + " not on the next");
      }
      for (const auto& [from, to] : l.links) {
        if (!l.count.contains(from)) fault(layer, "links of " + name(from) + " not on it");
        std::size_t live = 0;
        for (const auto& [t, is_live] : to) {
          live += is_live;
          if (!l.count.contains(t))
            fault(layer, name(from) + " links to " + name(t) + " not on it");
          const auto back = l.links.find(t);
          if (back == l.links.end() || !back->second.contains(from))
            fault(layer, name(from) + " -> " + name(t) + " without its reverse row");
        }
        const auto c = l.count.find(from);
        if (c != l.count.end() && c->second != static_cast<double>(live))
          fault(layer, name(from) + " counts " + std::to_string(c->second) + " of " +
                           std::to_string(live) + " live links");
      }
      std::set<Node> seen{entry};
      std::vector<Node> todo{entry};
      while (!todo.empty()) {
        const Node at = todo.back();
        todo.pop_back();
        const auto it = l.links.find(at);
        if (it == l.links.end()) continue;
        for (const auto& [t, is_live] : it->second)
          if (is_live && seen.insert(t).second) todo.push_back(t);
      }
      for (const auto& [n, c] : l.count)
        if (!seen.contains(n)) fault(layer, name(n) + " unreachable from " + name(entry));
    }
    return out;
  }

  // Every row of the index relation pts:h, in key order.
  static constexpr std::string_view kIndexRows =
      "?[layer, fr_k, fr__field, fr__sub_idx, to_k, to__field, to__sub_idx, dist, hash, "
      "ignore_link] := *pts:h{layer, fr_k, fr__field, fr__sub_idx, to_k, to__field, "
      "to__sub_idx, dist, hash, ignore_link}";
  // The relation pts, its index pts:h and a put of $rows into it, for the tests that compare
  // puts with one creation.
  static constexpr std::string_view kPtsSchema = ":create pts {k: String => n: Int, v: <F32; 24>}";
  static constexpr std::string_view kPtsIndex =
      "::hnsw create pts:h {dim: 24, m: 4, dtype: F32, fields: [v], distance: L2, "
      "ef_construction: 12}";
  static constexpr std::string_view kPtsPut = "?[k, n, v] <- $rows :put pts {k => n, v}";
  // `count` rows of pts in key order (as creation inserts them), keys of Chinese, emoji and
  // accented text, vectors and numbers drawn from `rng`.
  static std::vector<DataValue> pts_rows(int count, std::mt19937& rng) {
    std::vector<std::string> keys;
    for (int i = 0; i < count; ++i)
      keys.push_back((i % 3 == 0 ? "图" : i % 3 == 1 ? "😀" : "ü") + std::to_string(i));
    std::sort(keys.begin(), keys.end());
    std::vector<DataValue> rows;
    for (const std::string& k : keys) {
      std::vector<float> v(kDim);
      for (auto& x : v) x = draw(rng, 2000);
      rows.push_back(DataValue::list(
          {DataValue::str(k), DataValue::from_int(rng() % 5), DataValue::vec(Vector(v))}));
    }
    return rows;
  }
  // Puts `rows` into pts one script each, but for the ten from `batch` on, which go in one
  // script (each reads the lists the ones before it wrote); `after(i)` runs once i rows are in.
  void put_pts_rows(const std::vector<DataValue>& rows, int batch,
                    const std::function<void(int)>& after = {}) {
    for (int i = 0; i < static_cast<int>(rows.size());) {
      const int n = i == batch ? 10 : 1;
      run(kPtsPut, Params{{"rows", DataValue::list(std::vector<DataValue>(rows.begin() + i,
                                                                          rows.begin() + i + n))}});
      i += n;
      if (after) after(i);
    }
  }
  // The rows of pts:h that one creation over all of `rows` writes, in a database of its own, with
  // each script's level draws seeded by `seed`.
  std::vector<Tuple> rows_of_one_creation(const std::vector<DataValue>& rows, std::uint64_t seed) {
    const auto other_dir = dir_.string() + "-created";
    std::filesystem::remove_all(other_dir);
    auto other = open_database(GetParam(), other_dir);
    if (!other) {
      ADD_FAILURE() << other.error().message();
      return {};
    }
    for (const std::string_view script : {kPtsSchema, kPtsPut, kPtsIndex}) {
      hnsw::seed_level_draws(seed);
      auto done = other->run_script(script, Params{{"rows", DataValue::list(rows)}}, false);
      if (!done) ADD_FAILURE() << script << ": " << done.error().message();
    }
    auto created = other->run_script(kIndexRows, {}, true);
    if (!created) ADD_FAILURE() << created.error().message();
    return created ? std::move(created->rows) : std::vector<Tuple>{};
  }

  std::filesystem::path dir_;
  std::optional<DatabaseInstance> db_;
};

TEST_P(VectorSearch, FindsTheTrueNearestWithExactDistances) {
  std::mt19937 rng(21);
  std::vector<std::vector<float>> centres(6, std::vector<float>(kDim));
  for (auto& c : centres)
    for (auto& x : c) x = draw(rng, 3000);
  auto make = [&] {
    const auto& c = centres[rng() % centres.size()];
    std::vector<float> v(kDim);
    for (int j = 0; j < kDim; ++j) v[j] = c[j] + draw(rng, 400);
    return v;
  };
  std::vector<Point> points;
  std::vector<DataValue> rows;
  const char* marks[] = {"点", "🙂", "éa", "向量😀"};
  for (int i = 0; i < kRows; ++i) {
    Point p{marks[i % 4] + std::to_string(i), i % 7, make()};
    rows.push_back(DataValue::list(
        {DataValue::str(p.key), DataValue::from_int(p.n), DataValue::vec(Vector(p.v))}));
    points.push_back(std::move(p));
  }
  run(":create pts {k: String => n: Int, v: <F32; 24>}");
  run("?[k, n, v] <- $rows :put pts {k => n, v}", Params{{"rows", DataValue::list(rows)}});
  run("::hnsw create pts:h {dim: 24, m: 8, dtype: F32, fields: [v], distance: L2, "
      "ef_construction: 40}");

  struct Case {
    std::size_t k;
    std::optional<std::int64_t> residue;  // filter: n % 7 == residue
    bool radius;                          // radius: the true 4th nearest's distance
  };
  const Case cases[] = {{1, {}, false}, {10, {}, false}, {6, 3, false},
                        {5, {}, true},  {8, 2, true},    {400, 5, false}};
  for (int qi = 0; qi < 12; ++qi) {
    const std::vector<float> q = make();
    std::vector<std::pair<double, std::size_t>> by_distance;
    for (std::size_t i = 0; i < points.size(); ++i) by_distance.emplace_back(l2(q, points[i].v), i);
    std::sort(by_distance.begin(), by_distance.end());
    for (const Case& c : cases) {
      std::vector<std::pair<double, std::size_t>> want;
      for (const auto& [d, i] : by_distance) {
        if (c.residue && points[i].n != *c.residue) continue;
        if (c.radius && d > by_distance[3].first) continue;
        want.push_back({d, i});
      }
      if (want.size() > c.k) {
        // A tie at the cut leaves the answer open.
        if (want[c.k - 1].first == want[c.k].first) continue;
        want.resize(c.k);
      }
      std::string script = "?[k, d] := ~pts:h{k, n | query: $q, k: " + std::to_string(c.k) +
                           ", ef: 400, bind_distance: d";
      if (c.residue) script += ", filter: mod(n, 7) == " + std::to_string(*c.residue);
      if (c.radius) script += ", radius: $r";
      script += "} :order d, k";
      Params params{{"q", DataValue::vec(Vector(q))},
                    {"r", DataValue::from_float(by_distance[3].first)}};
      // Twice: the second search reads what the first decoded.
      for (int again = 0; again < 2; ++again) {
        const NamedRows got = run(script, params, true);
        SCOPED_TRACE(script + " query " + std::to_string(qi));
        ASSERT_EQ(got.rows.size(), want.size());
        for (std::size_t r = 0; r < want.size(); ++r) {
          EXPECT_EQ(got.rows[r][0].get_str(), points[want[r].second].key) << "at " << r;
          EXPECT_EQ(got.rows[r][1].get_float(), want[r].first) << "at " << r;
        }
      }
    }
  }
}

// One script searching for each row of a relation of queries, binding the stored vectors: every
// query's rows are those it finds alone, whichever queries came before it.
TEST_P(VectorSearch, EachOfSeveralQueriesAnswersAsAlone) {
  std::mt19937 rng(5);
  std::vector<DataValue> rows, queries;
  for (int i = 0; i < 120; ++i) {
    std::vector<float> v(kDim);
    for (auto& x : v) x = draw(rng, 2000);
    rows.push_back(DataValue::list({DataValue::from_int(i), DataValue::vec(Vector(v))}));
    if (i % 20 == 3) queries.push_back(DataValue::list({DataValue::from_int(i), rows.back()}));
  }
  run(":create vs {i: Int => v: <F32; 24>}");
  run("?[i, v] <- $rows :put vs {i => v}", Params{{"rows", DataValue::list(rows)}});
  run("::hnsw create vs:h {dim: 24, m: 6, dtype: F32, fields: [v], distance: L2, "
      "ef_construction: 64}");
  for (auto& q : queries) q = DataValue::list({q.get_list()[0], q.get_list()[1].get_list()[1]});
  const NamedRows all =
      run("qs[qi, q] <- $qs ?[qi, i, v, d] := qs[qi, q], ~vs:h{i, v | query: q, k: 4, ef: 200, "
          "bind_distance: d} :order qi, d, i",
          Params{{"qs", DataValue::list(queries)}}, true);
  std::vector<Tuple> alone;
  for (const auto& q : queries) {
    const NamedRows one =
        run("?[i, v, d] := ~vs:h{i, v | query: $q, k: 4, ef: 200, bind_distance: d} :order d, i",
            Params{{"q", q.get_list()[1]}}, true);
    ASSERT_EQ(one.rows.size(), 4u);
    for (const auto& r : one.rows) {
      Tuple row{q.get_list()[0]};
      row.insert(row.end(), r.begin(), r.end());
      alone.push_back(std::move(row));
    }
  }
  EXPECT_EQ(all.rows, alone);
}

// A column holding a list of vectors gives one node per vector, and every one of them can be
// found: the vectors of one row link to each other (a row whose vectors sit far from every other
// row is reached only through those links). Both build orders: the index made over rows already
// there, and rows put one by one into an index made first.
TEST_P(VectorSearch, ListColumnsReachEveryVector) {
  const std::string t_index =
      "::hnsw create t:h {dim: 2, m: 8, dtype: F32, fields: [u], "
      "distance: L2, ef_construction: 100}";
  for (const bool index_before_rows : {true, false}) {
    SCOPED_TRACE(index_before_rows ? "index first" : "rows first");
    run(":create t {id: Int => u: [<F32; 2>]}");
    if (index_before_rows) run(t_index);
    run("?[id, u] <- [[0, [vec([0.0, 0.0]), vec([1.0, 0.0]), vec([0.0, 1.0])]]] :put t {id => u}");
    run("?[id, u] <- [[1, [vec([5.0, 5.0]), vec([6.0, 5.0]), vec([5.0, 6.0])]]] :put t {id => u}");
    if (!index_before_rows) run(t_index);
    const std::string search =
        "?[id, i, d] := ~t:h{id | query: vec([0.0, 1.0]), k: $k, ef: 100, bind_distance: d, "
        "bind_field_idx: i} :order d";
    const NamedRows six = run(search, Params{{"k", DataValue::from_int(6)}}, true);
    std::vector<double> dists;
    for (const auto& r : six.rows) dists.push_back(r[2].get_float());
    EXPECT_EQ(dists, (std::vector<double>{0, 1, 2, 41, 50, 52}));
    const NamedRows one = run(search, Params{{"k", DataValue::from_int(1)}}, true);
    ASSERT_EQ(one.rows.size(), 1u);
    EXPECT_EQ(one.rows[0],
              (Tuple{DataValue::from_int(0), DataValue::from_int(2), DataValue::from_float(0)}));
    run("::hnsw drop t:h");
    run("::remove t");
  }

  // Rows of 1 to 6 vectors each, each row a tight cluster of its own, against brute force.
  std::mt19937 rng(58);
  struct Node {
    std::string key;
    std::int64_t idx;
    std::vector<float> v;
  };
  std::vector<Node> nodes;
  std::vector<DataValue> rows;
  const char* marks[] = {"列表", "🧭", "çà", "簇🙂"};
  for (int r = 0; r < 60; ++r) {
    std::vector<float> centre(8);
    for (auto& x : centre) x = draw(rng, 5000);
    const std::string key = marks[r % 4] + std::to_string(r);
    std::vector<DataValue> list;
    const int count = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < count; ++i) {
      std::vector<float> v(8);
      for (int j = 0; j < 8; ++j) v[j] = centre[j] + draw(rng, 50);
      list.push_back(DataValue::vec(Vector(v)));
      nodes.push_back({key, i, v});
    }
    rows.push_back(DataValue::list({DataValue::str(key), DataValue::list(list)}));
  }
  const std::string index =
      "::hnsw create c:h {dim: 8, m: 4, dtype: F32, fields: [u], "
      "distance: L2, ef_construction: 20}";
  for (const bool index_before_rows : {true, false}) {
    SCOPED_TRACE(index_before_rows ? "index first" : "rows first");
    run(":create c {k: String => u: [<F32; 8>]}");
    if (index_before_rows) {
      run(index);
      for (const DataValue& row : rows)
        run("?[k, u] <- $rows :put c {k => u}", Params{{"rows", DataValue::list({row})}});
    } else {
      run("?[k, u] <- $rows :put c {k => u}", Params{{"rows", DataValue::list(rows)}});
      run(index);
    }
    for (int qi = 0; qi < 10; ++qi) {
      std::vector<float> q(8);
      for (auto& x : q) x = draw(rng, 5000);
      if (qi % 2 == 1) q = nodes[rng() % nodes.size()].v;  // an exact match
      std::vector<std::tuple<double, std::string, std::int64_t>> want;
      for (const Node& n : nodes) want.emplace_back(l2(q, n.v), n.key, n.idx);
      std::sort(want.begin(), want.end());
      for (const std::size_t k : {std::size_t{1}, std::size_t{7}, nodes.size()}) {
        if (k < want.size() && std::get<0>(want[k - 1]) == std::get<0>(want[k])) continue;
        const NamedRows got = run("?[k, i, d] := ~c:h{k | query: $q, k: " + std::to_string(k) +
                                      ", ef: 500, bind_distance: d, bind_field_idx: i}",
                                  Params{{"q", DataValue::vec(Vector(q))}}, true);
        std::vector<std::tuple<double, std::string, std::int64_t>> seen;
        for (const auto& r : got.rows)
          seen.emplace_back(r[2].get_float(), std::string(r[0].get_str()), r[1].get_int());
        std::sort(seen.begin(), seen.end());
        SCOPED_TRACE("query " + std::to_string(qi) + " k " + std::to_string(k));
        EXPECT_EQ(seen, std::vector(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(
                                                                     std::min(k, want.size()))));
      }
    }
    run("::hnsw drop c:h");
    run("::remove c");
  }
}

// Readers search while a writer changes one row per script (a vector moved, a new row, another
// column changed, a row removed): the views kept across scripts forget what each commit changed,
// so every search, cached or not, answers as a brute-force pass over the rows of the same
// snapshot (one script holds both).
TEST_P(VectorSearch, SearchesBesideOneRowWritesAnswerAsTheirOwnRows) {
  constexpr int kStart = 120, kWrites = 80, kReaders = 2, kTop = 5;
  std::mt19937 rng(9);
  auto vec = [&] {
    std::vector<float> v(kDim);
    for (auto& x : v) x = draw(rng, 2000);
    return v;
  };
  auto key = [](int i) {
    return (i % 3 == 0 ? "行" : i % 3 == 1 ? "🙂" : "é") + std::to_string(i);
  };
  std::vector<DataValue> rows;
  for (int i = 0; i < kStart; ++i) {
    rows.push_back(DataValue::list(
        {DataValue::str(key(i)), DataValue::from_int(i), DataValue::vec(Vector(vec()))}));
  }
  // A second relation, written by a second writer beside the first.
  for (const std::string rel : {"pts", "qts"}) {
    run(":create " + rel + " {k: String => n: Int, v: <F32; 24>}");
    run("?[k, n, v] <- $rows :put " + rel + " {k => n, v}",
        Params{{"rows", DataValue::list(rows)}});
    run("::hnsw create " + rel +
        ":h {dim: 24, m: 8, dtype: F32, fields: [v], distance: L2, "
        "ef_construction: 40}");
  }
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 16; ++i) queries.push_back(vec());
  std::vector<std::vector<float>> moved;
  for (int i = 0; i < kWrites; ++i) moved.push_back(vec());

  std::atomic<bool> done{false};
  std::atomic<int> checked{0};
  // The index's answer and the rows' own, in one read-only script.
  auto both = [](const std::string& rel) {
    return "?[src, k, n, d, v] := ~" + rel +
           ":h{k, n, v | query: $q, k: 5, ef: 400, bind_distance: d}, src = 0 "
           "?[src, k, n, d, v] := *" +
           rel + "{k, n, v}, d = 0.0, src = 1";
  };
  const std::string scripts[] = {both("pts"), both("qts")};
  auto reader = [&](int seed) {
    for (int i = seed; !done.load() || i < seed + 8; ++i) {
      const std::vector<float>& q = queries[static_cast<std::size_t>(i) % queries.size()];
      auto got = db_->run_script(scripts[i % 2], Params{{"q", DataValue::vec(Vector(q))}}, true);
      if (!got) {
        ADD_FAILURE() << got.error().message();
        return;
      }
      // Distance, key and the other column, as the index and the rows give them.
      std::vector<std::tuple<double, std::string, std::int64_t>> found, all;
      for (const auto& r : got->rows) {
        const auto& v = r[4].get_vec().f32();
        const std::vector<float> stored(v.begin(), v.end());
        if (r[0].get_int() == 0) {
          // The distance the index gives is that of the row's vector as it now stands.
          EXPECT_EQ(r[3].get_float(), l2(q, stored)) << r[1].get_str();
          found.emplace_back(r[3].get_float(), r[1].get_str(), r[2].get_int());
        } else {
          all.emplace_back(l2(q, stored), r[1].get_str(), r[2].get_int());
        }
      }
      std::sort(found.begin(), found.end());
      std::sort(all.begin(), all.end());
      // A tie at the cut leaves the answer open.
      if (all.size() > kTop && std::get<0>(all[kTop - 1]) == std::get<0>(all[kTop])) continue;
      all.resize(std::min<std::size_t>(all.size(), kTop));
      EXPECT_EQ(found, all) << "query " << i;
      checked.fetch_add(1);
    }
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) readers.emplace_back(reader, 100 * r);
  // The second writer puts new rows and moves vectors of the other relation meanwhile: on
  // RocksDB the two writers commit side by side, and each put reads its kept view while the
  // other's commits land.
  std::thread second([&] {
    std::mt19937 own(13);
    for (int i = 0; i < kWrites; ++i) {
      std::vector<float> v(kDim);
      for (auto& x : v) x = draw(own, 2000);
      const std::string k =
          i % 3 == 2 ? key(static_cast<int>(own() % kStart)) : "второй" + std::to_string(i);
      const Params p{{"k", DataValue::str(k)},
                     {"n", DataValue::from_int(i)},
                     {"v", DataValue::vec(Vector(v))}};
      auto put = db_->run_script("?[k, n, v] <- [[$k, $n, $v]] :put qts {k => n, v}", p, false);
      if (!put) {
        ADD_FAILURE() << put.error().message_with_causes();
        return;
      }
    }
  });
  int next = kStart;
  std::vector<int> present;
  for (int i = 0; i < kStart; ++i) present.push_back(i);
  for (int w = 0; w < kWrites; ++w) {
    const std::size_t at = rng() % present.size();
    const Params p{{"k", DataValue::str(key(present[at]))},
                   {"n", DataValue::from_int(w)},
                   {"v", DataValue::vec(Vector(moved[static_cast<std::size_t>(w)]))},
                   {"new", DataValue::str(key(next))}};
    switch (w % 8) {
      case 1:
      case 5:  // a new row
        run("?[k, n, v] <- [[$new, $n, $v]] :put pts {k => n, v}", p);
        present.push_back(next++);
        break;
      case 2:
      case 6:  // another column only
        run("?[k, n] <- [[$k, $n]] :update pts {k => n}", p);
        break;
      case 7:  // a row goes
        run("?[k] <- [[$k]] :rm pts {k}", p);
        present.erase(present.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      default:  // the vector moves
        run("?[k, n, v] <- [[$k, $n, $v]] :put pts {k => n, v}", p);
        break;
    }
  }
  second.join();
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_GT(checked.load(), 0);
}

// Puts one script each (and a run of rows in one script), with searches between them, read the
// graph through the view the searches and puts before them kept: they write the rows that one
// creation over the same rows writes, drawing the same levels.
TEST_P(VectorSearch, PutsThroughAKeptViewWriteTheRowsOfOneCreation) {
  constexpr int kPuts = 90;
  std::mt19937 rng(5);
  const std::vector<DataValue> rows = pts_rows(kPuts, rng);
  const std::string search = "?[k] := ~pts:h{k | query: $q, k: 3, ef: 8}";
  run(kPtsSchema);
  run(kPtsIndex);
  hnsw::seed_level_draws(31);
  put_pts_rows(rows, 40, [&](int i) {
    if (i % 3 == 0)
      run(search, Params{{"q", rows[static_cast<std::size_t>(i) / 2].get_list()[2]}}, true);
  });
  const NamedRows written = run(kIndexRows);
  ASSERT_GT(written.rows.size(), static_cast<std::size_t>(kPuts));
  EXPECT_EQ(written.rows, rows_of_one_creation(rows, 31));
}

// One script that puts many rows into a graph a kept view holds, moves some of their vectors,
// removes others and puts more reads its own links and vectors from what it wrote (and what the
// view held before its first write of each list): it writes the rows that the same statements
// write one script each, which read them through the view and the rows committed. Every graph
// promise holds after, and every live link holds its nodes' distance.
TEST_P(VectorSearch, OneScriptOfPutsMovesAndRemovalsWritesTheRowsOfOneScriptEach) {
  std::mt19937 rng(8);
  const std::vector<DataValue> rows = pts_rows(160, rng);
  std::vector<DataValue> moved;
  for (int i = 0; i < 12; ++i) {
    std::vector<float> v(kDim);
    for (auto& x : v) x = draw(rng, 2000);
    const auto& r = rows[static_cast<std::size_t>(7 * i + 3)].get_list();
    moved.push_back(DataValue::list({r[0], DataValue::from_int(9), DataValue::vec(Vector(v))}));
  }
  std::vector<DataValue> gone;
  for (int i = 0; i < 10; ++i)
    gone.push_back(DataValue::list({rows[static_cast<std::size_t>(5 * i + 1)].get_list()[0]}));
  const auto part = [&](int from, int to) {
    return DataValue::list(std::vector<DataValue>(rows.begin() + from, rows.begin() + to));
  };
  // The statements after the first 40 rows, each as it goes in a script.
  const std::vector<std::pair<std::string, DataValue>> steps = {
      {std::string(kPtsPut), part(40, 100)},
      {std::string(kPtsPut), DataValue::list(moved)},
      {"?[k] <- $rows :rm pts {k}", DataValue::list(gone)},
      {std::string(kPtsPut), part(100, 160)}};
  std::string whole;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::string name = "$r" + std::to_string(i);
    std::string s = steps[i].first;
    s.replace(s.find("$rows"), 5, name);
    whole += "{" + s + "}\n";
  }
  const std::string search = "?[k] := ~pts:h{k | query: $q, k: 3, ef: 8}";
  // The rows of pts:h after the first 40 rows one script each, searched between (which fills
  // the view), then the steps in one script or one script each.
  const auto written = [&](bool one_script) {
    if (one_script) {
      run("::hnsw drop pts:h");
      run("::remove pts");
    }
    run(kPtsSchema);
    run(kPtsIndex);
    hnsw::seed_level_draws(41);
    put_pts_rows(std::vector<DataValue>(rows.begin(), rows.begin() + 40), -1, [&](int i) {
      run(search, Params{{"q", rows[static_cast<std::size_t>(i)].get_list()[2]}}, true);
    });
    if (one_script) {
      Params p;
      for (std::size_t i = 0; i < steps.size(); ++i) p["r" + std::to_string(i)] = steps[i].second;
      run(whole, p);
    } else {
      for (const auto& [script, data] : steps) run(script, Params{{"rows", data}});
    }
    // The marker row names its node by a key that holds the relation's id, which differs.
    std::vector<Tuple> out = run(kIndexRows).rows;
    std::erase_if(out, [](const Tuple& r) { return r[0].get_int() > 0; });
    return out;
  };
  const std::vector<Tuple> apart = written(false);
  const std::vector<Tuple> together = written(true);
  ASSERT_GT(together.size(), 140u);
  EXPECT_EQ(together, apart);
  EXPECT_EQ(check_graph("pts:h").faults, std::vector<std::string>{});
  std::map<std::string, std::vector<float>> vectors;
  for (const auto& r : run("?[k, v] := *pts{k, v}", {}, true).rows) {
    const auto f = r[1].get_vec().f32();
    vectors[std::string(r[0].get_str())] = std::vector<float>(f.begin(), f.end());
  }
  std::size_t live = 0;
  for (const Tuple& r : together) {
    if (r[9].get_bool()) continue;
    const std::string from(r[1].get_str()), to(r[4].get_str());
    if (from == to) continue;
    ++live;
    // Summed in another order than the engine's.
    const double d = l2(vectors.at(from), vectors.at(to));
    EXPECT_NEAR(r[7].get_float(), d, 1e-4 * (1 + d)) << from << " -> " << to;
  }
  EXPECT_GT(live, 0u);
}

// The same puts while readers search the relation (each filling the kept view from its own
// snapshot) and a writer of another relation commits beside them (so that commits overlap and a
// commit's changes are forgotten by the views as often as edited into them): a put that read
// a neighbour list, or a link's distance, of another state than its own would write other rows
// than the creation.
TEST_P(VectorSearch, PutsBesideReadersAndAnotherWriterWriteTheRowsOfOneCreation) {
  constexpr int kPuts = 150;
  std::mt19937 rng(6);
  const std::vector<DataValue> rows = pts_rows(kPuts, rng);
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 8; ++i) {
    std::vector<float> v(kDim);
    for (auto& x : v) x = draw(rng, 2000);
    queries.push_back(std::move(v));
  }
  run(kPtsSchema);
  run(kPtsIndex);
  run(":create qts {k: Int => v: <F32; 24>}");
  run("::hnsw create qts:h {dim: 24, m: 4, dtype: F32, fields: [v], distance: L2, "
      "ef_construction: 12}");
  std::atomic<bool> done{false};
  auto reader = [&](int seed) {
    for (int i = seed; !done.load(); ++i) {
      const Params q{{"q", DataValue::vec(Vector(queries[static_cast<std::size_t>(i) % 8]))}};
      auto got = db_->run_script("?[k] := ~pts:h{k | query: $q, k: 3, ef: 40}", q, true);
      if (!got) {
        ADD_FAILURE() << got.error().message();
        return;
      }
    }
  };
  std::thread other([&] {
    std::mt19937 own(17);
    for (int i = 0; !done.load(); ++i) {
      std::vector<float> v(kDim);
      for (auto& x : v) x = draw(own, 2000);
      auto got = db_->run_script(
          "?[k, v] <- [[$k, $v]] :put qts {k => v}",
          Params{{"k", DataValue::from_int(i % 200)}, {"v", DataValue::vec(Vector(v))}}, false);
      if (!got) {
        ADD_FAILURE() << got.error().message_with_causes();
        return;
      }
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) readers.emplace_back(reader, 3 * r);
  hnsw::seed_level_draws(37);
  put_pts_rows(rows, 60);
  done.store(true);
  other.join();
  for (auto& t : readers) t.join();
  const NamedRows written = run(kIndexRows);
  ASSERT_GT(written.rows.size(), static_cast<std::size_t>(kPuts));
  EXPECT_EQ(written.rows, rows_of_one_creation(rows, 37));
}

// Readers beside an index creation that is its script's only operation (on RocksDB its rows go
// to a sorted table file, ingested at the commit) find no index or the whole of it: every row
// in an HNSW search reaching every node, every posting in a full-text search.
TEST_P(VectorSearch, ReadersBesideACreationSeeNoIndexOrAllOfIt) {
  const std::size_t was = sorted_run_bytes();
  set_sorted_run_bytes(0);
  std::mt19937 rng(9);
  std::vector<DataValue> rows;
  const char* marks[] = {"点", "🙂", "éa", "向量😀"};
  for (int i = 0; i < kRows; ++i) {
    std::vector<float> v(kDim);
    for (auto& x : v) x = draw(rng, 3000);
    const std::string text = std::string(marks[i % 4]) + " café " + (i % 2 ? "北京" : "zebra");
    rows.push_back(DataValue::list({DataValue::str(marks[i % 4] + std::to_string(i)),
                                    DataValue::str(text), DataValue::vec(Vector(v))}));
  }
  run(":create pts {k: String => t: String, v: <F32; 24>}");
  run("?[k, t, v] <- $rows :put pts {k => t, v}", Params{{"rows", DataValue::list(rows)}});
  const std::string near = "?[count(k)] := ~pts:h{k | query: $q, k: 1000, ef: 1000}";
  const std::string words = "?[count(k)] := ~pts:w{k | query: 'café', k: 1000}";
  const Params q{{"q", DataValue::vec(Vector(std::vector<float>(kDim, 0.0f)))}};
  std::atomic<bool> done{false};
  std::atomic<int> whole{0};
  auto reader = [&] {
    for (int after = 0; after < 3;) {
      if (done.load()) ++after;
      for (const std::string* script : {&near, &words}) {
        auto got = db_->run_script(*script, q, true);
        if (!got) continue;  // no index yet
        EXPECT_EQ(got->rows.at(0).at(0).get_int(), kRows) << *script;
        whole.fetch_add(1);
      }
    }
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) readers.emplace_back(reader);
  run("::hnsw create pts:h {dim: 24, m: 8, dtype: F32, fields: [v], distance: L2, "
      "ef_construction: 40}");
  run("::fts create pts:w {extractor: t, tokenizer: Simple}");
  done.store(true);
  for (auto& t : readers) t.join();
  set_sorted_run_bytes(was);
  EXPECT_GT(whole.load(), 0);
  if (std::string_view(GetParam()) == "rocksdb") {
    for (const auto& f : std::filesystem::directory_iterator(dir_ / "data"))
      EXPECT_FALSE(f.path().filename().string().starts_with("drelm-sorted-run-")) << f.path();
  }
}

// A removal relinks the removed node's neighbours and must leave every remaining row reachable.
// Thirty points of small coordinates in 4-d, m 2 (layer 0 holds at most 4 live links, the layers
// above 2) and the levels drawn after one seed (seed_level_draws): a graph in which every node
// of every layer is reachable from the entry point. Two removals, each from that graph:
// - row 06: its neighbour row 00, choosing among its own links and row 06's neighbours, used to
//   mark as trimmed its live link to row 01, though it had room for it; that link was the only
//   live one into row 01 on layer 0, which no search could then find;
// - row 00: it holds the only live link into row 01 on layer 0, and row 01's choice among its
//   own links and row 00's neighbours adds none (its one link is nearer to them), so that
//   nothing would link to row 01 live but for the neighbour the removal links back to it.
// Afterwards every link row still has its reverse row and each self row counts its node's live
// links, and a search of ef above the row count finds every row: through the view that a search
// before the removal kept and its commit edited, as through the stored rows in a writing script.
TEST_P(VectorSearch, RemovalsLeaveEveryRowReachable) {
  const std::vector<std::vector<float>> points = {
      {1, 6, 9, 8}, {8, 9, 8, 7}, {6, 4, 6, 7}, {0, 0, 0, 2}, {4, 5, 5, 4}, {8, 5, 2, 8},
      {5, 6, 0, 8}, {7, 4, 4, 1}, {0, 8, 0, 9}, {3, 0, 0, 9}, {7, 1, 6, 3}, {1, 2, 7, 7},
      {5, 1, 1, 7}, {2, 2, 6, 4}, {5, 2, 3, 5}, {6, 3, 4, 6}, {9, 1, 3, 0}, {4, 6, 8, 9},
      {6, 0, 4, 3}, {5, 0, 0, 0}, {2, 4, 9, 4}, {0, 7, 0, 6}, {2, 6, 9, 3}, {3, 2, 0, 3},
      {4, 7, 4, 5}, {8, 9, 2, 7}, {4, 0, 0, 0}, {7, 0, 1, 1}, {0, 5, 8, 2}, {9, 5, 2, 3}};
  // Keys in the order of the points (creation inserts in key order).
  const char* marks[] = {"点", "🙂", "éa", "向量😀", "ñ"};
  auto key = [&](std::size_t i) { return (i < 10 ? "0" : "") + std::to_string(i) + marks[i % 5]; };
  std::vector<DataValue> rows;
  for (std::size_t i = 0; i < points.size(); ++i)
    rows.push_back(DataValue::list({DataValue::str(key(i)), DataValue::vec(Vector(points[i]))}));
  const Params all{{"q", DataValue::vec(Vector(std::vector<float>{4, 4, 4, 4}))}};
  const std::string search = "?[k, d] := ~fx:h{k | query: $q, k: 100, ef: 100, bind_distance: d}";
  // The same search in a script that writes the relation (removing a row that is not there),
  // which reads the stored rows.
  const std::string stored_search =
      "{?[k] <- [['无🙂é']] :rm fx {k}}\n%return {" + search + "}";
  for (const std::size_t gone : {std::size_t{6}, std::size_t{0}}) {
    SCOPED_TRACE("removing " + key(gone));
    run(":create fx {k: String => v: <F32; 4>}");
    run("?[k, v] <- $rows :put fx {k => v}", Params{{"rows", DataValue::list(rows)}});
    hnsw::seed_level_draws(263);
    run("::hnsw create fx:h {dim: 4, m: 2, dtype: F32, fields: [v], distance: L2, "
        "ef_construction: 8}");
    const GraphCheck before = check_graph("fx:h");
    EXPECT_EQ(before.faults, std::vector<std::string>{});
    ASSERT_EQ(before.bottom.size(), points.size());
    ASSERT_GT(run("?[layer] := *fx:h{layer}, layer < 0", {}, true).rows.size(), 0u);
    EXPECT_EQ(run(search, all, true).rows.size(), points.size());
    run("?[k] <- [[$k]] :rm fx {k}", Params{{"k", DataValue::str(key(gone))}});
    const GraphCheck after = check_graph("fx:h");
    EXPECT_EQ(after.faults, std::vector<std::string>{});
    std::set<std::string> want;
    for (std::size_t i = 0; i < points.size(); ++i)
      if (i != gone) want.insert(key(i));
    EXPECT_EQ(after.bottom, want);
    const NamedRows viewed = run(search, all, true);
    std::set<std::string> found;
    for (const auto& r : viewed.rows) found.insert(std::string(r[0].get_str()));
    EXPECT_EQ(found, want);
    EXPECT_EQ(viewed.rows, run(stored_search, all).rows);
    run("::hnsw drop fx:h");
    run("::remove fx");
  }
}

// A graph as builds before every trim kept its target reachable could leave it: no live link
// on layer 0 into one node. Opening the database finds it once (a mark is written beside the
// storage version), rebuilds the graph from its rows, and a search reaches every row again; a
// later open reads the mark and leaves the graph alone.
TEST_P(VectorSearch, AGraphWithUnreachableNodesIsRebuiltOnceWhenTheDatabaseOpens) {
  if (std::string_view(GetParam()) != "rocksdb")
    GTEST_SKIP() << "only a stored database opens again";
  std::mt19937 rng(17);
  const std::vector<DataValue> rows = pts_rows(40, rng);
  run(kPtsSchema);
  run(kPtsPut, Params{{"rows", DataValue::list(rows)}});
  hnsw::seed_level_draws(41);
  run(kPtsIndex);
  // A node on layer 0 alone, so not the entry point.
  std::set<std::string> upper;
  for (const auto& r : run("?[k] := *pts:h{layer, fr_k: k}, layer < 0", {}, true).rows)
    upper.insert(std::string(r[0].get_str()));
  std::string lost;
  for (const DataValue& r : rows)
    if (lost.empty() && !upper.contains(std::string(r.get_list()[0].get_str())))
      lost = r.get_list()[0].get_str();
  ASSERT_FALSE(lost.empty());
  const std::string all = "?[k] := ~pts:h{k | query: $q, k: 100, ef: 100}";
  const Params q{{"q", rows[3].get_list()[2]}};
  ASSERT_EQ(run(all, q, true).rows.size(), rows.size());
  // Every live link into `lost` on layer 0 trimmed, and the mark taken away, in the stored rows.
  const auto break_graph = [&](bool unmark) {
    db_.reset();
    auto storage = new_rocksdb_storage(dir_);
    auto tx = storage->transact(true);
    const auto handle = tx->get(catalogue_key("pts:h"), false);
    ASSERT_TRUE(handle);
    const RelationHandle h = decode_relation_handle(*handle);
    std::vector<std::pair<Bytes, Bytes>> changed;
    auto scan = tx->range_scan(relation_id_bytes(h.id), relation_id_upper_bytes(h.id));
    while (auto kv = scan->next()) {
      Tuple row = decode_tuple_key(kv->first);
      decode_value_into_tuple(row, kv->second);
      // [layer, fr_k, fr__field, fr__sub_idx, to_k, to__field, to__sub_idx, dist, hash, ignore]
      if (row[0] != DataValue::from_int(0) || row[4] != DataValue::str(lost) || row[1] == row[4])
        continue;
      row[9] = DataValue::boolean(true);
      changed.emplace_back(kv->first, encode_val_for_store(h, row));
    }
    ASSERT_FALSE(changed.empty());
    for (const auto& [k, v] : changed) tx->put(k, v);
    const DataValue mark[] = {DataValue::null(), DataValue::str("HNSW_GRAPHS_MENDED")};
    ASSERT_TRUE(tx->get(encode_tuple_key(0, mark), false));
    if (unmark) tx->del(encode_tuple_key(0, mark));
    tx->commit();
  };
  const auto reopen = [&] {
    auto opened = open_database(GetParam(), dir_.string());
    ASSERT_TRUE(opened) << opened.error().message();
    db_.emplace(std::move(*opened));
  };
  const auto found = [&] {
    std::set<std::string> keys;
    for (const auto& r : run(all, q, true).rows) keys.insert(std::string(r[0].get_str()));
    return keys;
  };
  break_graph(true);
  hnsw::seed_level_draws(43);
  reopen();
  EXPECT_EQ(check_graph("pts:h").faults, std::vector<std::string>{});
  EXPECT_EQ(found().size(), rows.size());
  EXPECT_TRUE(found().contains(lost));
  // Opened once more with the mark there, a graph broken again stays as it is.
  break_graph(false);
  reopen();
  EXPECT_FALSE(found().contains(lost));
}

// A vector holding NaN is at no number's distance from any other: a removal beside it must not
// offer it to the removed node's neighbours, or each removal links more of them to it (and every
// trim and removal there reads all those links). Its live incoming links stay within a layer's
// bound, and every row stays reachable.
TEST_P(VectorSearch, RemovalsBesideANanVectorLinkNoMoreNodesToIt) {
  std::mt19937 rng(23);
  const std::vector<DataValue> rows = pts_rows(160, rng);
  run(kPtsSchema);
  run(kPtsIndex);
  std::string nan_vec = "vec([0.0/0.0";
  for (int i = 1; i < kDim; ++i) nan_vec += ", 0";
  nan_vec += "])";
  const Params nan_key{{"nan", DataValue::str("非数🙃")}};
  run("?[k, n, v] := k = $nan, n = 0, v = " + nan_vec + " :put pts {k => n, v}", nan_key);
  run(kPtsPut, Params{{"rows", DataValue::list(rows)}});
  std::vector<DataValue> gone;
  for (std::size_t i = 0; i < rows.size(); i += 2) gone.push_back(DataValue::list({rows[i].get_list()[0]}));
  run("?[k] <- $gone :rm pts {k}", Params{{"gone", DataValue::list(gone)}});
  const NamedRows into = run(
      "?[fr_k] := *pts:h{layer: 0, fr_k, to_k: $nan, ignore_link: false}, fr_k != $nan", nan_key,
      true);
  EXPECT_LE(into.rows.size(), 8u);  // m_max0 of m 4
  const GraphCheck after = check_graph("pts:h");
  EXPECT_EQ(after.faults, std::vector<std::string>{});
  EXPECT_EQ(after.bottom.size(), rows.size() - gone.size() + 1);
}

// Many rows sharing one vector (and a few sharing another) beside 60 rows of their own, the
// graph made by one creation or kept row by row, under several level draws: an exhaustive
// search finds every row and the graph keeps its promises (check_graph), for L2 at m 8 and 2,
// and for IP over vectors of many lengths (where a copy is not at distance 0 from itself).
TEST_P(VectorSearch, CopiesOfOneVectorStayInTheGraph) {
  struct Case {
    const char* distance;
    int m;
  };
  const Case cases[] = {{"L2", 8}, {"IP", 8}, {"L2", 2}, {"IP", 2}};
  for (const Case& c : cases) {
    for (const int copies : {17, 25, 40}) {
      for (const std::uint64_t seed : {3u, 41u}) {
        for (const bool create_first : {true, false}) {
          SCOPED_TRACE(std::string(c.distance) + " m " + std::to_string(c.m) + ", " +
                       std::to_string(copies) + " copies, seed " + std::to_string(seed) +
                       (create_first ? ", row by row" : ", one creation"));
          std::mt19937 rng(static_cast<unsigned>(seed));
          std::vector<DataValue> rows;
          std::set<std::string> keys;
          auto add = [&](std::string k, std::vector<float> v) {
            keys.insert(k);
            rows.push_back(DataValue::list({DataValue::str(k), DataValue::vec(Vector(v))}));
          };
          const std::vector<float> shared{0.5f, -0.25f, 0.125f, 1.0f, 0.0f, -0.75f};
          for (int i = 0; i < copies; ++i) add("同🙂" + std::to_string(i), shared);
          for (int i = 0; i < 5; ++i) add("é" + std::to_string(i), {2, 2, 2, 2, 2, 2});
          for (int i = 0; i < 60; ++i) {
            const float scale = 0.1f + static_cast<float>(rng() % 30) / 10.0f;
            std::vector<float> v(6);
            for (auto& x : v) x = draw(rng, 1000) * scale;
            add("别" + std::to_string(i), v);
          }
          std::shuffle(rows.begin(), rows.end(), rng);
          const std::string index = "::hnsw create cp:h {dim: 6, m: " + std::to_string(c.m) +
                                    ", dtype: F32, fields: [v], distance: " + c.distance +
                                    ", ef_construction: 20}";
          run(":create cp {k: String => v: <F32; 6>}");
          hnsw::seed_level_draws(seed);
          if (create_first) run(index);
          for (const DataValue& r : rows) run("?[k, v] <- [$r] :put cp {k => v}", Params{{"r", r}});
          if (!create_first) run(index);
          const GraphCheck graph = check_graph("cp:h");
          EXPECT_EQ(graph.faults, std::vector<std::string>{});
          EXPECT_EQ(graph.bottom, keys);
          for (const auto& q : {shared, std::vector<float>{0.1f, 0.2f, -0.3f, 0.4f, 0, 1}}) {
            const NamedRows got = run("?[k] := ~cp:h{k | query: $q, k: 100000, ef: 3000}",
                                      Params{{"q", DataValue::vec(Vector(q))}}, true);
            std::set<std::string> found;
            for (const auto& r : got.rows) found.insert(std::string(r[0].get_str()));
            EXPECT_EQ(found, keys);
          }
          run("::hnsw drop cp:h");
          run("::remove cp");
        }
      }
    }
  }
}

// Several writers put, move and remove rows of one indexed relation at once, readers searching
// beside them (through the views kept across scripts): every put answers OK, every search equals
// brute force over its own snapshot, and afterwards every row is found at distance 0 by a search
// for its own vector and the stored graph keeps its promises (check_graph): every row on layer
// 0, no link of a removed row, and every node reachable from the entry point on each layer.
TEST_P(VectorSearch, WritersOfOneRelationLeaveAGraphOfASerialOrder) {
  constexpr int kWriters = 4, kWrites = 60, kTop = 4;
  const char* marks[] = {"写", "🦊", "ñé", "图😀"};
  run(":create w {k: String => n: Int, v: <F32; 8>}");
  run("::hnsw create w:h {dim: 8, m: 32, dtype: F32, fields: [v], distance: L2, "
      "ef_construction: 64}");
  std::atomic<bool> done{false};
  std::atomic<int> checked{0};
  auto reader = [&](int seed) {
    std::mt19937 own(static_cast<unsigned>(seed));
    for (int i = 0; !done.load() || i < 8; ++i) {
      std::vector<float> q(8);
      for (auto& x : q) x = draw(own, 2000);
      auto got = db_->run_script(
          "?[src, k, d, v] := ~w:h{k, v | query: $q, k: 4, ef: 300, bind_distance: d}, src = 0 "
          "?[src, k, d, v] := *w{k, v}, d = 0.0, src = 1",
          Params{{"q", DataValue::vec(Vector(q))}}, true);
      if (!got) {
        ADD_FAILURE() << got.error().message();
        return;
      }
      std::vector<std::pair<double, std::string>> found, all;
      for (const auto& r : got->rows) {
        const auto& v = r[3].get_vec().f32();
        const double d = l2(q, std::vector<float>(v.begin(), v.end()));
        (r[0].get_int() == 0 ? found : all).emplace_back(d, r[1].get_str());
      }
      std::sort(found.begin(), found.end());
      std::sort(all.begin(), all.end());
      // A tie at the cut leaves the answer open.
      if (all.size() > kTop && all[kTop - 1].first == all[kTop].first) continue;
      all.resize(std::min<std::size_t>(all.size(), kTop));
      EXPECT_EQ(found, all) << "query " << i;
      checked.fetch_add(1);
    }
  };
  // Each writer's final rows, by key: its keys are its own, so the end state is known.
  std::vector<std::map<std::string, std::vector<float>>> kept(kWriters);
  auto writer = [&](int w) {
    std::mt19937 own(static_cast<unsigned>(70 + w));
    std::vector<std::string> mine;
    for (int i = 0; i < kWrites; ++i) {
      std::vector<float> v(8);
      for (auto& x : v) x = draw(own, 2000);
      std::string k = marks[(w + i) % 4] + std::to_string(w) + "-" + std::to_string(i);
      std::string script = "?[k, n, v] <- [[$k, $n, $v]] :put w {k => n, v}";
      const int op = mine.size() < 4 ? 0 : static_cast<int>(own() % 6);
      if (op == 4 || op == 5) {  // a vector moves, or a row goes
        const std::size_t at = own() % mine.size();
        k = mine[at];
        if (op == 5) {
          script = "?[k] <- [[$k]] :rm w {k}";
          mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(at));
        }
      } else {
        mine.push_back(k);
      }
      const Params p{{"k", DataValue::str(k)},
                     {"n", DataValue::from_int(i)},
                     {"v", DataValue::vec(Vector(v))}};
      auto put = db_->run_script(script, p, false);
      if (!put) {
        ADD_FAILURE() << k << ": " << put.error().message_with_causes();
        return;
      }
      if (op == 5) {
        kept[static_cast<std::size_t>(w)].erase(k);
      } else {
        kept[static_cast<std::size_t>(w)][k] = v;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int r = 0; r < 2; ++r) threads.emplace_back(reader, r);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) writers.emplace_back(writer, w);
  for (auto& t : writers) t.join();
  done.store(true);
  for (auto& t : threads) t.join();
  EXPECT_GT(checked.load(), 0);

  std::map<std::string, std::vector<float>> rows;
  for (const auto& m : kept) rows.insert(m.begin(), m.end());
  EXPECT_EQ(run("?[count(k)] := *w{k}", {}, true).rows[0][0].get_int(),
            static_cast<std::int64_t>(rows.size()));
  for (const auto& [k, v] : rows) {
    const NamedRows got = run("?[k, d] := ~w:h{k | query: $q, k: 1, ef: 300, bind_distance: d}",
                              Params{{"q", DataValue::vec(Vector(v))}}, true);
    ASSERT_EQ(got.rows.size(), 1u) << k;
    EXPECT_EQ(got.rows[0][0].get_str(), k);
    EXPECT_EQ(got.rows[0][1].get_float(), 0.0) << k;
  }
  const GraphCheck graph = check_graph("w:h");
  EXPECT_EQ(graph.faults, std::vector<std::string>{});
  std::set<std::string> stored;
  for (const auto& [k, v] : rows) stored.insert(k);
  EXPECT_EQ(graph.bottom, stored);
}

// The same with full-text and MinHash-LSH indices, whose entries each come of one row alone:
// their writers still run side by side, and every row's own words and text find it afterwards
// while the words of moved and removed texts find nothing.
TEST_P(VectorSearch, WritersOfOneTextIndexedRelationKeepEveryEntry) {
  constexpr int kWriters = 4, kWrites = 40;
  run(":create docs {k: String => text: String}");
  run("::fts create docs:fts {extractor: text, tokenizer: Simple, filters: [Lowercase]}");
  run("::lsh create docs:lsh {extractor: text, tokenizer: Simple, n_gram: 1, n_perm: 64, "
      "target_threshold: 0.5}");
  std::vector<std::map<std::string, std::string>> kept(kWriters);
  std::vector<std::vector<std::string>> gone(kWriters);  // words of texts no longer stored
  auto writer = [&](int w) {
    std::mt19937 own(static_cast<unsigned>(90 + w));
    std::vector<std::string> mine;
    auto& rows = kept[static_cast<std::size_t>(w)];
    for (int i = 0; i < kWrites; ++i) {
      std::string k = "文档🙂é" + std::to_string(w) + "-" + std::to_string(i);
      const std::string word = "uniq" + std::to_string(w) + "q" + std::to_string(i);
      const std::string text = word + " café 共同 " + std::to_string(own() % 50) + " 😀";
      std::string script = "?[k, text] <- [[$k, $text]] :put docs {k => text}";
      const int op = mine.size() < 3 ? 0 : static_cast<int>(own() % 5);
      if (op == 3 || op == 4) {  // a text changes, or a row goes
        const std::size_t at = own() % mine.size();
        k = mine[at];
        gone[static_cast<std::size_t>(w)].push_back(rows[k].substr(0, rows[k].find(' ')));
        if (op == 4) {
          script = "?[k] <- [[$k]] :rm docs {k}";
          mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(at));
        }
      } else {
        mine.push_back(k);
      }
      auto put = db_->run_script(
          script, Params{{"k", DataValue::str(k)}, {"text", DataValue::str(text)}}, false);
      if (!put) {
        ADD_FAILURE() << k << ": " << put.error().message_with_causes();
        return;
      }
      if (op == 4) {
        rows.erase(k);
      } else {
        rows[k] = text;
      }
    }
  };
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) writers.emplace_back(writer, w);
  for (auto& t : writers) t.join();
  for (int w = 0; w < kWriters; ++w) {
    for (const auto& [k, text] : kept[static_cast<std::size_t>(w)]) {
      const Params p{{"q", DataValue::str(text.substr(0, text.find(' ')))}};
      const NamedRows fts = run("?[k] := ~docs:fts{k | query: $q, k: 10}", p, true);
      ASSERT_EQ(fts.rows.size(), 1u) << k;
      EXPECT_EQ(fts.rows[0][0].get_str(), k);
      const NamedRows lsh = run("?[k] := ~docs:lsh{k | query: $q, k: 300}",
                                Params{{"q", DataValue::str(text)}}, true);
      bool found = false;
      for (const auto& r : lsh.rows) found |= r[0].get_str() == k;
      EXPECT_TRUE(found) << k;
    }
    for (const std::string& word : gone[static_cast<std::size_t>(w)]) {
      bool still = false;
      for (const auto& [k, text] : kept[static_cast<std::size_t>(w)])
        still |= text.substr(0, text.find(' ')) == word;
      if (still) continue;
      EXPECT_TRUE(
          run("?[k] := ~docs:fts{k | query: $q, k: 10}", Params{{"q", DataValue::str(word)}}, true)
              .rows.empty())
          << word;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, VectorSearch, ::testing::Values("mem", "rocksdb"));

}  // namespace
}  // namespace drelm
