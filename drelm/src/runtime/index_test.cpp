/*
 * Exercises creating, removing and renaming plain indices, with each test run once per value of a
 * bool handed to the test database. Base rows are put straight into storage before an index is
 * created, so the entries checked come from the creation pass over existing rows. Scripts run one
 * after another on one database with a reopen between them, and a later script looks its handles
 * up again by name to see what was kept.
 */
#include "runtime/plain_index.hpp"

#include <gtest/gtest.h>

#include "runtime/relation_read.hpp"
#include "runtime/stored_rows.hpp"
#include "runtime/test_support.hpp"

namespace drelm {
namespace {

using test::drain;
using test::failure;
using test::I;

ColumnDef col(const char* name) {
  return ColumnDef{name, {ColType::simple(ColTypeKind::Int), false}, nullptr};
}

// Relation r: keys (a, b), non-keys (c, d), rows (i, -i, 10 i, 100 i) for i = 1..n.
RelationHandle make_base(ScriptTx& tx, int n) {
  StoredRelationMetadata m;
  m.keys = {col("a"), col("b")};
  m.non_keys = {col("c"), col("d")};
  RelationHandle h = create_relation(tx, Symbol("r"), m);
  // With n = 0 the relation exists but has no rows, which the refusal test uses.
  for (std::int64_t i = 1; i <= n; ++i) {
    // Column b falls as a rises, so an index led by b lists the rows in the reverse of base order.
    Tuple row{I(i), I(-i), I(10 * i), I(100 * i)};
    // This writes the base row alone and no index entry, so it has to come before create_index.
    tx.storage().put(encode_key_for_store(h, row), encode_val_for_store(h, row));
  }
  return h;
}

std::vector<Symbol> syms(std::initializer_list<const char*> names) {
  std::vector<Symbol> out;
  for (const char* n : names) out.emplace_back(ShortStr(n));
  return out;
}

class PlainIndex : public ::testing::TestWithParam<bool> {
 protected:
  test::TestDb db{GetParam()};
};

TEST_P(PlainIndex, CreateOverExistingRowsAndRemove) {
  // Limits small enough that the buffered path spills.
  const SpillLimits tiny{2, 2};
  db.run([&](ScriptTx& tx) {
    make_base(tx, 5);
    create_index(tx, Symbol("r"), Symbol("by_c"), syms({"c"}), tiny);
    create_index(tx, Symbol("r"), Symbol("by_bc"), syms({"b", "c"}), tiny);
    create_index(tx, Symbol("r"), Symbol("by_a"), syms({"a"}), tiny);
  });
  db.reopen();
  db.run([](ScriptTx& tx) {
    RelationHandle base = get_relation(tx, "r", false);
    struct Case {
      const char* index;
      std::vector<std::string> columns;
      std::vector<std::uint64_t> map;
    };
    // The named columns come first, then the base keys not among them. For by_c, c is at 2 and
    // both keys follow, giving 2, 0, 1; by_bc already holds b, so only a is added.
    const Case cases[] = {{"by_c", {"c", "a", "b"}, {2, 0, 1}},
                          {"by_bc", {"b", "c", "a"}, {1, 2, 0}},
                          {"by_a", {"a", "b"}, {0, 1}}};
    for (const Case& c : cases) {
      const PlainIndexEntry& e = base.indices.at(c.index);
      EXPECT_EQ(e.mapping, c.map);
      EXPECT_EQ(column_name_texts(e.relation->metadata), c.columns);
      EXPECT_EQ(e.relation->name, std::string("r:") + c.index);
      auto rows = drain(*relation_scan_all(*e.relation, tx));
      // The base keys are part of each index key, so five base rows give five distinct entries.
      ASSERT_EQ(rows.size(), 5u);
      // Every entry has an empty value; the index is in its own key order.
      auto kv = tx.storage().range_scan(relation_id_bytes(e.relation->id),
                                        relation_id_upper_bytes(e.relation->id));
      while (auto entry = kv->next()) EXPECT_TRUE(entry->second.empty());
    }
    // The smallest b is -5, from row i = 5, whose c is 50 and a is 5.
    EXPECT_EQ(drain(*relation_scan_all(*base.indices.at("by_bc").relation, tx)).front(),
              (Tuple{I(-5), I(50), I(5)}));

    // The local base handle was read before the removal and still holds the by_c entry, so the id
    // of the removed relation can be compared with the returned range.
    auto ranges = remove_index(tx, Symbol("r"), Symbol("by_c"));
    const RelationHandle& gone = *base.indices.at("by_c").relation;
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].first, relation_id_bytes(gone.id));
    EXPECT_FALSE(lookup_relation_or_temp(tx, "r:by_c"));
    // A second removal in the same script already finds the entry gone.
    EXPECT_EQ(failure([&] { remove_index(tx, Symbol("r"), Symbol("by_c")); }),
              "index by_c for relation r not found");
  });
  db.reopen();
  db.run([](ScriptTx& tx) {
    RelationHandle base = get_relation(tx, "r", false);
    EXPECT_FALSE(base.indices.contains("by_c"));
    // Removing by_c leaves by_bc and by_a in place.
    EXPECT_EQ(base.indices.size(), 2u);
  });
}

TEST_P(PlainIndex, Refusals) {
  db.run([](ScriptTx& tx) {
    RelationHandle base = make_base(tx, 0);
    // An empty base still gets its index relation, with no entries in it.
    create_index(tx, Symbol("r"), Symbol("empty"), syms({"d"}));
    EXPECT_TRUE(
        drain(*relation_scan_all(*get_relation(tx, "r", false).indices.at("empty").relation, tx))
            .empty());

    std::string code;
    EXPECT_EQ(failure([&] { create_index(tx, Symbol("r"), Symbol("empty"), syms({"c"})); }, &code),
              "index empty for relation r already exists");
    EXPECT_EQ(code, "tx::index_already_exists");
    // A name used by an index of another kind is taken too.
    base = get_relation(tx, "r", true);
    // The handle was fetched anew just above because the one from make_base predates the index
    // named empty, and writing that one back would record r without it.
    base.hnsw_indices["vec"] = HnswIndexEntry{};
    put_relation_handle(tx, base, false);
    EXPECT_EQ(failure([&] { create_index(tx, Symbol("r"), Symbol("vec"), syms({"c"})); }),
              "index vec for relation r already exists");
    EXPECT_EQ(failure(
                  [&] {
                    // Column c resolves and zz does not, so the refusal comes at the second
                    // column; the lookup below checks that no index relation was left behind.
                    create_index(tx, Symbol("r"), Symbol("bad"), syms({"c", "zz"}));
                  },
                  &code),
              "column zz in index bad for relation r not found");
    EXPECT_EQ(code, "tx::col_in_idx_not_found");
    EXPECT_FALSE(lookup_relation_or_temp(tx, "r:bad"));

    // Temporary relations carry no index: their rows are not in the storage transaction.
    create_relation(tx, Symbol("_t"), get_relation(tx, "r", false).metadata);
    // The copied metadata does have a column c, so the refusal rests on the relation's name and
    // not on its columns.
    EXPECT_EQ(failure([&] { create_index(tx, Symbol("_t"), Symbol("i"), syms({"c"})); }),
              "Cannot create index on temporary relation _t");
    EXPECT_FALSE(lookup_relation_or_temp(tx, "_t:i"));
  });
}

// Renaming a relation takes its index relations along, so the index can be removed afterwards
// and a new relation of the old name can get an index of the same name.
TEST_P(PlainIndex, RenameCarriesIndices) {
  db.run([](ScriptTx& tx) {
    make_base(tx, 3);
    create_index(tx, Symbol("r"), Symbol("by_c"), syms({"c"}));
    rename_relation(tx, Symbol("r"), Symbol("s"));
  });
  db.reopen();
  db.run([](ScriptTx& tx) {
    RelationHandle s = get_relation(tx, "s", false);
    const RelationHandle& idx = *s.indices.at("by_c").relation;
    EXPECT_EQ(idx.name, "s:by_c");
    // The same id under the new name shows that the index relation was moved, not built again.
    EXPECT_EQ(get_relation(tx, "s:by_c", false).id, idx.id);
    EXPECT_EQ(drain(*relation_scan_all(idx, tx)).size(), 3u);
    EXPECT_FALSE(lookup_relation_or_temp(tx, "r:by_c"));

    // The name r is free after the rename, so both r and s now have an index by_c, and the removal
    // below must return the range of the one under s.
    make_base(tx, 1);
    create_index(tx, Symbol("r"), Symbol("by_c"), syms({"c"}));
    auto ranges = remove_index(tx, Symbol("s"), Symbol("by_c"));
    EXPECT_EQ(ranges[0].first, relation_id_bytes(idx.id));
    // The returned ranges are deleted here by the caller, and only then is s itself destroyed.
    for (const auto& [lo, hi] : ranges) tx.storage().del_range_from_persisted(lo, hi);
    destroy_relation(tx, "s");
  });
  db.reopen();
  db.run([](ScriptTx& tx) {
    EXPECT_FALSE(lookup_relation_or_temp(tx, "s"));
    // The index of the new r outlives the removal of its namesake under s.
    EXPECT_TRUE(lookup_relation_or_temp(tx, "r:by_c"));
    // The destination of a moved index relation must be free, or nothing moves.
    create_relation(tx, Symbol("q:by_c"), {});
    // No relation q exists, but moving r would also move r:by_c to the taken name q:by_c.
    EXPECT_EQ(failure([&] { rename_relation(tx, Symbol("r"), Symbol("q")); }),
              "Cannot create relation q:by_c as one with the same name already exists");
    EXPECT_TRUE(lookup_relation_or_temp(tx, "r"));
  });
}

INSTANTIATE_TEST_SUITE_P(Engines, PlainIndex, ::testing::Values(false, true), test::engine_name);

}  // namespace
}  // namespace drelm
