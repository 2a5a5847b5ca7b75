#include "runtime/search_index_create.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fts/pipeline.hpp"
#include "full_disk.hpp"
#include "runtime/catalogue.hpp"
#include "runtime/fts_index.hpp"
#include "runtime/hnsw.hpp"
#include "runtime/hnsw_graph.hpp"
#include "runtime/index_build.hpp"
#include "runtime/index_test_support.hpp"
#include "runtime/plain_index.hpp"
#include "runtime/stored_rows.hpp"
#include "storage/rocks.hpp"

namespace drelm {
namespace {

using test::failure;
using test::S;

NullableColType vec3(VecElementType t = VecElementType::F32) {
  return NullableColType{ColType::vec(t, 3), true};
}
DataValue V(float a, float b, float c) {
  return DataValue::vec(Vector(std::vector<float>{a, b, c}));
}

// docs: key id (String); text (String?), v (<F32;3>?), vs ([<F32;3>]?).
RelationHandle make_docs(ScriptTx& tx) {
  StoredRelationMetadata m;
  m.keys = {test::col("id", ColTypeKind::String, false)};
  NullableColType list_t{ColType::list(vec3(), std::nullopt), true};
  m.non_keys = {test::col("text", ColTypeKind::String), ColumnDef{"v", vec3(), nullptr},
                ColumnDef{"vs", list_t, nullptr}};
  RelationHandle h = create_relation(tx, Symbol("docs"), m);
  test::put_row(tx, h, {S("a"), S("the cat sat on the mat"), V(1, 0, 0), DataValue::null()});
  test::put_row(tx, h, {S("b"), DataValue::null(), V(0, 1, 0), DataValue::list({V(0, 0, 1)})});
  test::put_row(tx, h, {S("c"), S("a dog"), V(0, 0, 1), DataValue::null()});
  return h;
}

FtsIndexConfig fts_config(std::string extractor = "text") {
  return FtsIndexConfig{"docs", "words", std::move(extractor), TokenizerConfig{"Simple", {}}, {}};
}
HnswIndexConfig hnsw_config(std::vector<std::string> fields = {"v"}) {
  HnswIndexConfig c;
  c.base_relation = "docs";
  c.index_name = "near";
  c.vec_dim = 3;
  c.vec_fields = std::move(fields);
  c.ef_construction = 20;
  c.m_neighbours = 16;
  return c;
}
MinHashLshIndexConfig lsh_config() {
  MinHashLshIndexConfig c;
  c.base_relation = "docs";
  c.index_name = "dup";
  c.extractor = "text";
  c.tokenizer = TokenizerConfig{"Simple", {}};
  c.n_perm = 16;
  c.target_threshold = 0.5;
  return c;
}

class SearchIndexCreate : public ::testing::TestWithParam<bool> {
 protected:
  test::TestDb db{GetParam()};
};

// Sends every run of a creation's rows on RocksDB to a sorted table file while it lives.
class EveryRunSorted {
 public:
  EveryRunSorted() : was_(sorted_run_bytes()) { set_sorted_run_bytes(0); }
  ~EveryRunSorted() { set_sorted_run_bytes(was_); }
  EveryRunSorted(const EveryRunSorted&) = delete;
  EveryRunSorted& operator=(const EveryRunSorted&) = delete;

 private:
  std::size_t was_;
};

TEST_P(SearchIndexCreate, EachKindOverExistingRowsSurvivesReopenAndRemoval) {
  const SpillLimits tiny{1, 1};  // force the buffer to spill
  db.run([&](ScriptTx& tx) {
    make_docs(tx);
    create_fts_index(tx, fts_config());
    create_hnsw_index(tx, hnsw_config({"v", "vs"}), tiny);
    create_minhash_lsh_index(tx, lsh_config());
  });
  db.reopen();
  db.run([](ScriptTx& tx) {
    RelationHandle docs = get_relation(tx, "docs", false);
    const RelationHandle& words = *docs.fts_indices.at("words").relation;
    EXPECT_EQ(column_name_texts(words.metadata),
              (std::vector<std::string>{"word", "src_id", "offset_from", "offset_to", "position",
                                        "total_length"}));
    // "the cat sat on the mat" and "a dog": one posting per distinct token; Null gives none.
    auto postings = test::all_rows(tx, words);
    EXPECT_EQ(postings.size(), 7u);
    for (const Tuple& p : postings) {
      if (p[0] == S("the")) {
        EXPECT_EQ(p[2].get_list().size(), 2u);
      }
    }

    const HnswIndexEntry& near = docs.hnsw_indices.at("near");
    EXPECT_EQ(near.manifest.vec_fields, (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(near.manifest.m_max0, 32u);
    EXPECT_NEAR(near.manifest.level_multiplier, 1 / std::log(16.0), 1e-12);
    EXPECT_EQ(
        column_name_texts(near.relation->metadata),
        (std::vector<std::string>{"layer", "fr_id", "fr__field", "fr__sub_idx", "to_id",
                                  "to__field", "to__sub_idx", "dist", "hash", "ignore_link"}));
    EXPECT_FALSE(test::all_rows(tx, *near.relation).empty());

    const LshIndexEntry& dup = docs.lsh_indices.at("dup");
    EXPECT_EQ(dup.relation->name, "docs:dup");
    EXPECT_EQ(dup.inverse->name, "docs:dup:inv");
    EXPECT_LT(dup.relation->id, dup.inverse->id);
    EXPECT_EQ(dup.manifest.num_perm, dup.manifest.n_bands * dup.manifest.n_rows_in_band);
    EXPECT_LE(dup.manifest.num_perm, 16u);
    EXPECT_EQ(dup.manifest.perms.size(), 4 * dup.manifest.num_perm);
    EXPECT_EQ(test::all_rows(tx, *dup.inverse).size(), 2u);  // the Null text is not signed

    auto ranges = remove_index(tx, Symbol("docs"), Symbol("dup"));
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[1].first, relation_id_bytes(dup.inverse->id));
    remove_index(tx, Symbol("docs"), Symbol("words"));
    remove_index(tx, Symbol("docs"), Symbol("near"));
    destroy_relation(tx, "docs");
  });
}

// A killed HNSW creation ends while it builds the graph of the rows it read.
TEST_P(SearchIndexCreate, AKilledHnswCreationEndsInItsBuild) {
  db.run([](ScriptTx& tx) { make_docs(tx); });
  auto tx = db.begin();
  tx->cancel = std::make_shared<std::atomic<bool>>(true);
  std::string code;
  failure([&] { create_hnsw_index(*tx, hnsw_config({"v", "vs"})); }, &code);
  EXPECT_EQ(code, "eval::killed");
}

TEST_P(SearchIndexCreate, Refusals) {
  db.run([](ScriptTx& tx) { make_docs(tx); });
  // Each failing creation runs in a transaction of its own that is then dropped, as the runner
  // drops a failed script's.
  auto fails = [&](const std::function<void(ScriptTx&)>& create) {
    auto tx = db.begin();
    return failure([&] { create(*tx); });
  };
  HnswIndexConfig f64 = hnsw_config();
  f64.dtype = VecElementType::F64;
  HnswIndexConfig dim4 = hnsw_config();
  dim4.vec_dim = 4;
  FtsIndexConfig bad_tok = fts_config();
  bad_tok.tokenizer.name = "Nope";
  struct Case {
    std::function<void(ScriptTx&)> create;
    std::string want;
  };
  const Case cases[] = {
      {[](ScriptTx& tx) { create_hnsw_index(tx, hnsw_config({})); },
       "Cannot create HNSW index without vector fields"},
      {[](ScriptTx& tx) { create_hnsw_index(tx, hnsw_config({"zz"})); },
       "Cannot create HNSW index with non-existent field zz"},
      {[](ScriptTx& tx) { create_hnsw_index(tx, hnsw_config({"text"})); },
       "Cannot create HNSW index with non-vector field text"},
      {[&](ScriptTx& tx) { create_hnsw_index(tx, f64); },
       "Cannot create HNSW index with field v of type F32 (expected F64)"},
      {[&](ScriptTx& tx) { create_hnsw_index(tx, dim4); },
       "Cannot create HNSW index with field v of dimension 3 (expected 4)"},
      {[&](ScriptTx& tx) { create_fts_index(tx, bad_tok); }, "Unknown tokenizer: Nope"},
      {[](ScriptTx& tx) { create_fts_index(tx, fts_config("1")); },
       "FTS index extractor must return a string, got 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(fails(c.create), c.want);
  EXPECT_NE(fails([](ScriptTx& tx) { create_fts_index(tx, fts_config("no_such_column")); }),
            "no error");

  db.run([](ScriptTx& tx) {
    EXPECT_FALSE(lookup_relation_or_temp(tx, "docs:near"));
    create_fts_index(tx, fts_config());
    auto dup = lsh_config();
    dup.index_name = "words";
    EXPECT_EQ(failure([&] { create_minhash_lsh_index(tx, dup); }),
              "index words for relation docs already exists");
    // Temporary relations carry no index of any kind.
    create_relation(tx, Symbol("_t"), get_relation(tx, "docs", false).metadata);
    FtsIndexConfig temp = fts_config();
    temp.base_relation = "_t";
    EXPECT_EQ(failure([&] { create_fts_index(tx, temp); }),
              "Cannot create index on temporary relation _t");
    HnswIndexConfig th = hnsw_config();
    th.base_relation = "_t";
    EXPECT_EQ(failure([&] { create_hnsw_index(tx, th); }),
              "Cannot create index on temporary relation _t");
    MinHashLshIndexConfig tl = lsh_config();
    tl.base_relation = "_t";
    EXPECT_EQ(failure([&] { create_minhash_lsh_index(tx, tl); }),
              "Cannot create index on temporary relation _t");
  });
}

// Removing or renaming a text index forgets cached pipelines, so a new index of the old name
// builds its own.
TEST_P(SearchIndexCreate, TokenizerCacheFollowsRemovalAndRename) {
  auto tx = db.begin();
  tx->tokenizers = std::make_shared<TokenizerCache>();
  make_docs(*tx);
  create_fts_index(*tx, fts_config());
  const TokenPipelinePtr first =
      get_or_build_tokenizer(*tx->tokenizers, "docs:words", TokenizerConfig{"Simple", {}}, {});
  remove_index(*tx, Symbol("docs"), Symbol("words"));
  FtsIndexConfig raw = fts_config();
  raw.tokenizer = TokenizerConfig{"Raw", {}};
  create_fts_index(*tx, raw);
  EXPECT_NE(get_or_build_tokenizer(*tx->tokenizers, "docs:words", raw.tokenizer, {}), first);
  // The whole text is one token under Raw.
  const RelationHandle docs = get_relation(*tx, "docs", false);  // held: `words` points into it
  const auto& words = *docs.fts_indices.at("words").relation;
  EXPECT_EQ(test::all_rows(*tx, words).size(), 2u);
  rename_relation(*tx, Symbol("docs"), Symbol("texts"));
  const auto moved = get_relation(*tx, "texts", false).fts_indices.at("words");
  EXPECT_EQ(moved.relation->name, "texts:words");
  EXPECT_EQ(moved.manifest.base_relation, "texts");
}

// The raw entries of `h`'s rows, each key and value without the relation id that leads it.
std::vector<std::pair<std::string, std::string>> entries_without_id(ScriptTx& tx,
                                                                    const RelationHandle& h) {
  std::vector<std::pair<std::string, std::string>> out;
  auto seq = tx.storage().range_scan(relation_id_bytes(h.id), relation_id_upper_bytes(h.id));
  while (auto kv = seq->next()) out.emplace_back(kv->first.substr(8), kv->second.substr(8));
  return out;
}

// Makes relations "each" and "docs" of `m`, gives "each" the full-text index of `config`
// (extractor: column 2) and writes `rows` into "docs" and, through that index, into "each" row by
// row as the mutation paths would: the entries of that index without its id.
std::vector<std::pair<std::string, std::string>> entries_written_row_by_row(
    ScriptTx& tx, const StoredRelationMetadata& m, const std::vector<Tuple>& rows,
    FtsIndexConfig config) {
  const TokenPipelinePtr pipeline = build_token_pipeline(config.tokenizer, config.filters);
  const BytecodeList code = test::column_code(2);
  std::vector<DataValue> stack;
  create_relation(tx, Symbol("each"), m);
  const RelationHandle docs = create_relation(tx, Symbol("docs"), m);
  config.base_relation = "each";
  create_fts_index(tx, config);
  const RelationHandle index = *get_relation(tx, "each", false).fts_indices.at("words").relation;
  for (const Tuple& row : rows) {
    test::put_row(tx, docs, row);
    fts_put_document(tx, row, IndexExtractor{code, &stack}, *pipeline, 2, index);
  }
  return entries_without_id(tx, index);
}

// Creation over stored rows writes, byte for byte, what writing each row through the index
// would: rows of two key columns whose words repeat, prefix one another, sort differently from
// the rows and carry non-ASCII text. The entries are read back in the creating transaction,
// undone by a rollback to a savepoint (also when written as not read again) and kept by the
// commit.
TEST_P(SearchIndexCreate, CreationWritesWhatEachRowWouldWrite) {
  StoredRelationMetadata m;
  m.keys = {test::col("id", ColTypeKind::String, false), test::col("n", ColTypeKind::Int, false)};
  m.non_keys = {test::col("text", ColTypeKind::String)};
  const std::vector<Tuple> rows = {
      {S("b"), test::I(2), S("ab a ab zebra a ab")},
      {S("a"), test::I(-7), S("zebra b a")},
      {S("b"), test::I(1), DataValue::null()},
      {S("a"), test::I(300), S("caf\u00e9 ab  \u00e9t\u00e9 a")},
      {S("c"), test::I(0), S("")},
  };
  std::vector<std::pair<std::string, std::string>> want;
  RelationHandle undone;
  auto index_of = [](ScriptTx& tx) {
    return *get_relation(tx, "docs", false).fts_indices.at("words").relation;
  };
  auto forget_index = [](ScriptTx& tx) {
    RelationHandle docs = get_relation(tx, "docs", false);
    docs.fts_indices.clear();
    put_relation_handle(tx, docs, false);
  };
  db.run([&](ScriptTx& tx) {
    want = entries_written_row_by_row(tx, m, rows, fts_config());
    ASSERT_EQ(want.size(), 10u);

    tx.storage().set_savepoint();
    create_fts_index(tx, fts_config());
    const RelationHandle made = index_of(tx);
    EXPECT_EQ(entries_without_id(tx, made), want);
    tx.storage().rollback_to_savepoint();
    EXPECT_TRUE(entries_without_id(tx, made).empty());
    forget_index(tx);

    tx.storage().set_savepoint();
    create_fts_index(tx, fts_config(), false);
    undone = index_of(tx);
    tx.storage().rollback_to_savepoint();
    forget_index(tx);
    create_fts_index(tx, fts_config(), false);
  });
  db.reopen();
  db.run([&](ScriptTx& tx) {
    EXPECT_EQ(entries_without_id(tx, index_of(tx)), want);
    EXPECT_TRUE(entries_without_id(tx, undone).empty());
  });
}

// The same over many rows of lowercased Chinese, accented, emoji and mixed-case text: words
// shared by hundreds of rows, words that begin alike, tokens longer than the tokenizer's and
// filter's buffers (and than 64 KiB), and documents whose lists of one word outgrow the build's
// largest slice and the 16-bit list header. The index is made over committed rows and read back
// after a reopen; so are indices built within spill bounds small enough that the build writes
// many runs and merges them (one run a row, or a few rows a run), with a word in every run and
// one only in the words still held at the end.
TEST_P(SearchIndexCreate, CreationOverManyLongAndMixedTextsWritesWhatEachRowWouldWrite) {
  StoredRelationMetadata m;
  m.keys = {test::col("id", ColTypeKind::String, false), test::col("n", ColTypeKind::Int, false)};
  m.non_keys = {test::col("text", ColTypeKind::String)};
  const std::vector<std::string> vocab = {"Zebra",
                                          "ZEBRA",
                                          "zebra",
                                          "caf\u00e9",
                                          "\u00c9T\u00c9",
                                          "na\u00efve",
                                          "\u5317\u4eac",
                                          "\u5927\u5b66\u751f",
                                          "\U0001F600x",
                                          "x\U0001F431\U0001F431y",
                                          "\u00dcber-\u00fcber",
                                          std::string(300, 'Q') + "\u00e9" + std::string(150, 'q'),
                                          "a",
                                          "ab",
                                          "abc",
                                          "42",
                                          "\u0130i",
                                          "prefixedone",
                                          "prefixedtwo"};
  std::vector<Tuple> rows;
  std::mt19937 rng(7);
  for (int i = 0; i < 400; ++i) {
    std::string text = "every ";
    const int words = 1 + static_cast<int>(rng() % 30);
    for (int w = 0; w < words; ++w) {
      text += vocab[rng() % vocab.size()];
      text += (rng() % 4 == 0) ? ", " : " ";
    }
    rows.push_back({S(std::to_string(i % 37)), test::I(i - 200), S(text)});
  }
  std::string many;
  for (int i = 0; i < 70000; ++i) many += i % 3 == 0 ? "Ab " : "\u5317\u4eac ab ";
  rows.push_back({S("long"), test::I(0), S("every " + many)});
  // Words past 64 KiB that differ only in their last byte.
  const std::string w1 = std::string(70000, 'w') + "1", w2 = std::string(70000, 'w') + "2";
  rows.push_back({S("longest"), test::I(0), S(w1 + " " + w2 + " every " + w1)});
  rows.push_back({S("null"), test::I(0), DataValue::null()});
  rows.push_back({S("zz"), test::I(0), S("every \u00e9ternel\U0001F431 zebra")});
  // ASCII only: separators beside each end of the letter and digit ranges, control bytes, no
  // word at all; then one that turns non-ASCII at its last byte.
  rows.push_back({S("ascii"), test::I(1), S("@Zebra[ZEBRA`zebra{ab/42:AB\t\x01~ EVERY ")});
  rows.push_back({S("ascii"), test::I(2), S(" ,, \x7f ")});
  rows.push_back({S("ascii"), test::I(3), S("every AB ab Ab\u00e9")});
  FtsIndexConfig config = fts_config();
  config.filters = {TokenizerConfig{"Lowercase", {}}};
  const EveryRunSorted sorted;
  std::vector<std::pair<std::string, std::string>> want;
  db.run([&](ScriptTx& tx) { want = entries_written_row_by_row(tx, m, rows, config); });
  ASSERT_GT(want.size(), 3000u);
  db.run([&](ScriptTx& tx) {
    create_fts_index(tx, config, false);
    // A savepoint after the creation, over the batch the store made room in for its postings:
    // a later write undone, the postings kept.
    tx.storage().set_savepoint();
    test::put_row(tx, get_relation(tx, "docs", false), {S("later"), test::I(1), S("zebra")});
    tx.storage().rollback_to_savepoint();
  });
  struct Spilled {
    const char* index;
    std::size_t bound;
    bool read_before_commit;
  };
  const Spilled spilled[] = {{"each_row", 1, true}, {"few_rows", 40 << 10, false}};
  for (const Spilled& c : spilled) {
    FtsIndexConfig small = config;
    small.index_name = c.index;
    db.run([&](ScriptTx& tx) { create_fts_index(tx, small, c.read_before_commit, {c.bound, {}}); });
  }
  db.reopen();
  db.run([&](ScriptTx& tx) {
    const RelationHandle docs = get_relation(tx, "docs", false);
    EXPECT_EQ(entries_without_id(tx, *docs.fts_indices.at("words").relation), want);
    for (const Spilled& c : spilled) {
      SCOPED_TRACE(c.index);
      EXPECT_EQ(entries_without_id(tx, *docs.fts_indices.at(c.index).relation), want);
    }
    EXPECT_EQ(test::all_rows(tx, docs).size(), rows.size());
  });
}

// Every entry of the store, as a reader sees it.
std::vector<KvPair> everything(test::TestDb& db) {
  std::vector<KvPair> out;
  auto tx = db.engine().transact(false);
  auto scan = tx->total_scan();
  while (auto kv = scan->next()) out.push_back(std::move(*kv));
  return out;
}

// A creation whose spilled postings cannot go to their file, as its folder is missing or its
// disk is full, fails with the file's error; the failed script leaves no index, no index
// relation and no row: the store holds exactly what it held before.
TEST_P(SearchIndexCreate, ACreationWhoseSpillFailsLeavesTheStoreAsBefore) {
  test::TestDir dir;
  nusk::testing::FullDisk disk(dir.path() / "disk", 1 << 20);
  db.run([](ScriptTx& tx) { make_docs(tx); });
  const std::vector<KvPair> before = everything(db);
  const std::string cause = "Cannot spill full-text postings to a temporary file: ";
  struct Case {
    std::filesystem::path folder;
    std::string want;
    bool full_disk;
  };
  const Case cases[] = {
      {dir.path() / "missing", cause + "cannot create it: No such file or directory", false},
      {dir.path() / "disk", cause + "write failed: No space left on device", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    if (c.full_disk && !disk.mounted()) continue;  // no rights to mount a file system
    if (c.full_disk) disk.fill();
    EXPECT_EQ(
        failure([&] {
          db.run([&](ScriptTx& tx) { create_fts_index(tx, fts_config(), false, {1, c.folder}); });
        }),
        c.want);
    disk.free_space();
    EXPECT_EQ(everything(db), before);
    db.run([](ScriptTx& tx) {
      EXPECT_FALSE(lookup_relation_or_temp(tx, "docs:words"));
      EXPECT_TRUE(get_relation(tx, "docs", false).fts_indices.empty());
    });
  }
}

// The entries of `h` without its id: the id that starts each key and value, and the one that
// starts the storage key of a self row inside the HNSW marker row's value, as "<id>".
std::vector<std::pair<std::string, std::string>> entries_id_free(ScriptTx& tx,
                                                                 const RelationHandle& h) {
  const Bytes id = relation_id_bytes(h.id);
  std::vector<std::pair<std::string, std::string>> out;
  for (auto [k, v] : entries_without_id(tx, h)) {
    // Once: the key's later bytes may spell the id too (zeros before a tag byte).
    if (const std::size_t at = v.find(id); at != std::string::npos)
      v.replace(at, id.size(), "<id>");
    out.emplace_back(std::move(k), std::move(v));
  }
  return out;
}

// HNSW creation over stored rows writes, byte for byte, what inserting each row in turn would,
// given the same level draws: rows of two key columns whose strings prefix one another and carry
// non-ASCII text, vectors in a column and in lists (links between vectors of one row), Null and
// empty lists, several layers and enough rows that links are trimmed; for each distance, with
// and without the candidate extension and the pruned links, with a filter, and in both element
// types. Also after a reopen.
TEST_P(SearchIndexCreate, HnswCreationWritesWhatEachRowWouldWrite) {
  struct Case {
    VecElementType dtype;
    HnswDistance distance;
    std::uint64_t m, ef;
    bool extend, keep;
    std::optional<std::string> filter;
    // How many bit patterns of NaN some vectors hold an element of: with two, a distance
    // measured one way and the other may differ in its bits.
    int nan_patterns = 0;
    int ns = 12;  // the values of n, seven rows each: 150 give a graph of a few thousand nodes
  };
  const Case cases[] = {
      {VecElementType::F32, HnswDistance::L2, 2, 8, false, false, std::nullopt},
      {VecElementType::F32, HnswDistance::L2, 3, 5, true, true, std::nullopt},
      {VecElementType::F32, HnswDistance::Cosine, 2, 6, true, false, "n % 3 != 1"},
      {VecElementType::F64, HnswDistance::InnerProduct, 3, 10, false, true, std::nullopt},
      {VecElementType::F64, HnswDistance::L2, 4, 4, true, true, "n > 6"},
      {VecElementType::F32, HnswDistance::L2, 3, 6, false, true, std::nullopt, 1},
      {VecElementType::F32, HnswDistance::L2, 3, 6, true, false, std::nullopt, 2},
      {VecElementType::F64, HnswDistance::Cosine, 2, 8, false, false, std::nullopt, 2},
      {VecElementType::F32, HnswDistance::L2, 4, 6, false, false, std::nullopt, 0, 150},
  };
  const char* const ids[] = {
      "a", "ab", "abc", "b", "\u00e9t\u00e9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80"};
  const EveryRunSorted sorted;
  std::mt19937 rng(5);
  std::normal_distribution<double> normal(0, 1);
  std::vector<std::vector<double>> raw;
  for (int i = 0; i < 400; ++i) raw.push_back({normal(rng), normal(rng), normal(rng)});
  int case_no = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(case_no);
    const std::string each = "each" + std::to_string(case_no),
                      docs = "docs" + std::to_string(case_no);
    ++case_no;
    auto vec = [&](std::size_t i) {
      std::vector<double> r = raw[i % raw.size()];
      // A NaN element in the same place of some vectors, of one pattern or of two.
      const bool nan = c.nan_patterns > 0 && i % 9 == 4, other = c.nan_patterns > 1 && i % 2;
      if (c.dtype == VecElementType::F32) {
        std::vector<float> f{static_cast<float>(r[0]), static_cast<float>(r[1]),
                             static_cast<float>(r[2])};
        if (nan) f[1] = std::bit_cast<float>(other ? 0xffc00002u : 0x7fc00001u);
        return DataValue::vec(Vector(std::move(f)));
      }
      if (nan) {
        r[1] = std::bit_cast<double>(other ? 0xfff8000000000002u : 0x7ff8000000000001u);
      }
      return DataValue::vec(Vector(std::move(r)));
    };
    StoredRelationMetadata m;
    m.keys = {test::col("id", ColTypeKind::String, false), test::col("n", ColTypeKind::Int, false)};
    m.non_keys = {ColumnDef{"v", vec3(c.dtype), nullptr},
                  ColumnDef{"vs", NullableColType{ColType::list(vec3(c.dtype), std::nullopt), true},
                            nullptr}};
    std::vector<Tuple> rows;
    std::size_t next = 0;
    for (int n = 0; n < c.ns; ++n) {
      for (const char* id : ids) {
        DataValue v = n % 7 == 3 ? DataValue::null() : vec(next++);
        std::vector<DataValue> list;
        for (int j = 0; j < n % 4; ++j) list.push_back(vec(next++));
        rows.push_back({S(id), test::I(n), std::move(v),
                        n % 5 == 4 ? DataValue::null() : DataValue::list(std::move(list))});
      }
    }
    HnswIndexConfig config = hnsw_config({"v", "vs"});
    config.dtype = c.dtype;
    config.distance = c.distance;
    config.m_neighbours = c.m;
    config.ef_construction = c.ef;
    config.extend_candidates = c.extend;
    config.keep_pruned_connections = c.keep;
    config.index_filter = c.filter;
    std::vector<std::pair<std::string, std::string>> want;
    db.run([&](ScriptTx& tx) {
      const RelationHandle target = create_relation(tx, Symbol(ShortStr(docs)), m);
      for (const Tuple& row : rows) test::put_row(tx, target, row);
      // Row by row, in the order of the stored rows, into an index made while its base was
      // empty.
      create_relation(tx, Symbol(ShortStr(each)), m);
      config.base_relation = each;
      create_hnsw_index(tx, config);
      const RelationHandle base = get_relation(tx, each, false);
      const HnswIndexEntry& entry = base.hnsw_indices.at("near");
      BytecodeList filter;
      if (c.filter) filter = compile_index_expr(*c.filter, base.metadata);
      std::vector<DataValue> stack;
      hnsw::seed_level_draws(17);
      for (const Tuple& row : test::all_rows(tx, target)) {
        test::put_row(tx, base, row);
        hnsw_put(tx, HnswIndexRefs{&base, &*entry.relation, &entry.manifest}, filter, stack, row);
      }
      want = entries_id_free(tx, *entry.relation);
      EXPECT_GT(want.size(), rows.size());

      hnsw::seed_level_draws(17);
      config.base_relation = docs;
      create_hnsw_index(tx, config, SpillLimits{1, 1});
      EXPECT_EQ(
          entries_id_free(tx, *get_relation(tx, docs, false).hnsw_indices.at("near").relation),
          want);
    });
    // Written as rows its transaction does not read again (a script of this one operation), in
    // one run: the same rows once committed.
    const std::string unread = "unread_" + docs;
    db.run([&](ScriptTx& tx) {
      const RelationHandle target = create_relation(tx, Symbol(ShortStr(unread)), m);
      for (const Tuple& row : rows) test::put_row(tx, target, row);
    });
    db.run([&](ScriptTx& tx) {
      hnsw::seed_level_draws(17);
      config.base_relation = unread;
      create_hnsw_index(tx, config, {}, false);
    });
    db.reopen();
    db.run([&](ScriptTx& tx) {
      for (const std::string& name : {docs, unread}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(
            entries_id_free(tx, *get_relation(tx, name, false).hnsw_indices.at("near").relation),
            want);
      }
    });
  }
}

// Rows stored under ids above every one handed out (as a creation that wrote its rows beside
// its transaction leaves them when the process stops before the commit) are gone once the
// database opens again; the next relations take those ids with none of the rows.
TEST_P(SearchIndexCreate, RowsUnderIdsNoEntryNamesGoWhenTheDatabaseOpens) {
  db.run([&](ScriptTx& tx) { make_docs(tx); });
  const std::uint64_t last = db.counter();
  db.run([&](ScriptTx& tx) {
    for (const std::uint64_t id : {last + 1, last + 3}) {
      for (const char* word : {"caf\u00e9", "\u5317\u4eac", "\U0001F600"})
        tx.storage().put(relation_id_bytes(RelationId{id}) + word, "left");
    }
  });
  db.reopen();
  EXPECT_EQ(db.counter(), last);
  db.run([&](ScriptTx& tx) {
    auto left = tx.storage().range_scan(relation_id_bytes(RelationId{last + 1}),
                                        relation_id_upper_bytes(RelationId{last + 3}));
    EXPECT_FALSE(left->next());
    left.reset();
    create_fts_index(tx, fts_config(), false);
  });
  db.run([&](ScriptTx& tx) {
    const RelationHandle docs = get_relation(tx, "docs", false);
    const RelationHandle& words = *docs.fts_indices.at("words").relation;
    EXPECT_EQ(words.id.id, last + 1);
    EXPECT_EQ(test::all_rows(tx, words).size(), 7u);
    EXPECT_EQ(test::all_rows(tx, docs).size(), 3u);
  });
}

// A creation whose rows go to a sorted table file fails with RocksDB's error when the disk fills
// while the file is written, or when the file is gone before the commit ingests it; once the
// database has opened again, the store holds exactly what it held before.
TEST(SearchIndexCreateOnRocksDb, AFailedRunLeavesTheStoreAsBefore) {
  test::TestDir dir;
  nusk::testing::FullDisk disk(dir.path() / "disk", 16 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no rights to mount a file system";
  const EveryRunSorted sorted;
  const std::filesystem::path folder = dir.path() / "disk" / "db";
  test::TestDb db(folder);
  db.run([&](ScriptTx& tx) {
    RelationHandle docs = make_docs(tx);
    for (int i = 0; i < 3000; ++i) {
      test::put_row(tx, docs,
                    {S("r" + std::to_string(i)),
                     S("caf\u00e9 \u5317\u4eac w" + std::to_string(i % 500) + " \U0001F600"),
                     V(static_cast<float>(i), 1, 0), DataValue::null()});
    }
  });
  auto remove_runs = [&] {
    for (const auto& f : std::filesystem::directory_iterator(folder / "data")) {
      if (f.path().filename().string().starts_with("drelm-sorted-run-"))
        std::filesystem::remove(f.path());
    }
  };
  const std::vector<KvPair> before = everything(db);
  for (const bool disk_full : {true, false}) {
    for (const bool hnsw : {false, true}) {
      SCOPED_TRACE(std::string(disk_full ? "disk full, " : "file gone, ") +
                   (hnsw ? "HNSW" : "full-text"));
      std::string code;
      const std::string message = failure(
          [&] {
            db.run([&](ScriptTx& tx) {
              if (disk_full) disk.fill();
              if (hnsw) {
                create_hnsw_index(tx, hnsw_config(), {}, false);
              } else {
                create_fts_index(tx, fts_config(), false);
              }
              remove_runs();
            });
          },
          &code);
      EXPECT_TRUE(code.starts_with("rocksdb::")) << code << ": " << message;
      disk.free_space();
      db.reopen();
      EXPECT_EQ(everything(db), before);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, SearchIndexCreate, ::testing::Values(false, true),
                         test::engine_name);

}  // namespace
}  // namespace drelm
