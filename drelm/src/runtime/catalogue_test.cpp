/*
 * Drives the catalogue operations through script transactions on a test database, under both
 * values of the suite's bool parameter. Most tests write in one run, reopen the database and look
 * again in the next, so that they check what was stored. Refusals are compared by their exact
 * message, and in places by their code, because the order of the checks shows in which message
 * comes out.
 */
#include "runtime/catalogue.hpp"

#include <gtest/gtest.h>

#include "data/memcmp.hpp"
#include "runtime/relation_read.hpp"
#include "runtime/storage_version.hpp"
#include "runtime/stored_rows.hpp"
#include "runtime/test_support.hpp"

namespace drelm {
namespace {

using test::failure;
using test::I;

// One Int key `k` and one Any value `v`, so the rows in these tests are pairs such as {1, 10}.
StoredRelationMetadata meta_kv() {
  StoredRelationMetadata m;
  m.keys = {ColumnDef{"k", {ColType::simple(ColTypeKind::Int), false}, nullptr}};
  m.non_keys = {ColumnDef{"v", {ColType::simple(ColTypeKind::Any), true}, nullptr}};
  return m;
}

// Writes a row directly, in the store that the handle's is_temp selects, so that a test needs no
// query to have rows.
void put_row(ScriptTx& tx, const RelationHandle& h, const Tuple& row) {
  Bytes key = encode_key_for_store(h, row);
  Bytes val = encode_val_for_store(h, row);
  if (h.is_temp) {
    tx.temp.put(key, val);
  } else {
    tx.storage().put(key, val);
  }
}

class Catalogue : public ::testing::TestWithParam<bool> {
 protected:
  test::TestDb db{GetParam()};
};

// Follows relation 1 through its whole life: created as `a`, renamed to `c`, then removed. `b`
// takes id 2 on the way, so `d` gets 3 at the end, which also shows that the refused operations
// used up no id.
TEST_P(Catalogue, CreateLookUpRenameRemoveAcrossReopens) {
  db.run([](ScriptTx& tx) {
    RelationHandle a = create_relation(tx, Symbol("a"), meta_kv());
    EXPECT_EQ(a.id.id, 1u);
    EXPECT_EQ(tx.storage().get(last_id_key(), false), relation_id_bytes(RelationId{1}));
    put_row(tx, a, {I(1), I(10)});
    // The second creation of a name fails and changes nothing.
    EXPECT_EQ(failure([&] { create_relation(tx, Symbol("a"), meta_kv()); }),
              "Cannot create relation a as one with the same name already exists");
    // A creation that took its id before checking the name would leave 2 here.
    EXPECT_EQ(tx.relation_counter->load(), 1u);
  });
  db.reopen();
  EXPECT_EQ(db.counter(), 1u);
  db.run([](ScriptTx& tx) {
    EXPECT_TRUE(lookup_relation_or_temp(tx, "a"));
    create_relation(tx, Symbol("b"), meta_kv());
    // `b` was created in this same transaction, so the conflict check has to see entries that are
    // not committed yet.
    EXPECT_EQ(failure([&] { rename_relation(tx, Symbol("a"), Symbol("b")); }),
              "Cannot create relation b as one with the same name already exists");
    EXPECT_EQ(failure([&] { rename_relation(tx, Symbol("a"), Symbol("_b")); }), "Bad name given");
    // No `_a` exists, yet the refusal is about the name: temporary names are turned away before
    // the old relation is looked up.
    EXPECT_EQ(failure([&] { rename_relation(tx, Symbol("_a"), Symbol("c")); }), "Bad name given");
    rename_relation(tx, Symbol("a"), Symbol("c"));
  });
  db.reopen();
  db.run([](ScriptTx& tx) {
    std::string code;
    EXPECT_EQ(failure([&] { get_relation(tx, "a", false); }, &code),
              "Cannot find requested stored relation 'a'");
    EXPECT_EQ(code, "query::relation_not_found");
    RelationHandle c = get_relation(tx, "c", false);
    EXPECT_EQ(c.id.id, 1u);
    // The row was written while the relation was still called `a`; it is found because row keys
    // carry the id and not the name.
    EXPECT_EQ(collect_relation_rows(c, tx).rows, (std::vector<Tuple>{{I(1), I(10)}}));
    auto ranges = destroy_relation(tx, "c");
    ASSERT_EQ(ranges.size(), 1u);
    // The range is half open: it starts at the bytes of id 1 and stops before those of id 2, which
    // covers the row keys that begin with id 1.
    EXPECT_EQ(ranges[0],
              KeyRange(relation_id_bytes(RelationId{1}), relation_id_bytes(RelationId{2})));
    tx.storage().del_range_from_persisted(ranges[0].first, ranges[0].second);
  });
  db.reopen();
  db.run([](ScriptTx& tx) {
    EXPECT_FALSE(lookup_relation_or_temp(tx, "c"));
    // Ids are never handed out again, even after a removal.
    EXPECT_EQ(create_relation(tx, Symbol("d"), meta_kv()).id.id, 3u);
  });
}

TEST_P(Catalogue, AccessLevelAndIndicesRefuseRemovalAndRename) {
  db.run([](ScriptTx& tx) {
    RelationHandle h = create_relation(tx, Symbol("r"), meta_kv());
    h.access_level = AccessLevel::ReadOnly;
    // The handle is a copy, so the changed level reaches the catalogue only through this write.
    put_relation_handle(tx, h, true);
  });
  db.reopen();
  db.run([](ScriptTx& tx) {
    std::string code;
    EXPECT_EQ(failure([&] { destroy_relation(tx, "r"); }, &code),
              "Insufficient access level read_only for relation removal on stored relation 'r'");
    EXPECT_EQ(code, "tx::insufficient_access_level");
    EXPECT_EQ(failure([&] { rename_relation(tx, Symbol("r"), Symbol("s")); }),
              "Insufficient access level read_only for renaming relation on stored relation 'r'");
    // The index check comes first.
    RelationHandle h = get_relation(tx, "r", true);
    // The relation is still read_only, so both refusals apply and the message tells which check
    // ran first. A default index entry is enough to count as attached.
    h.fts_indices["t"] = FtsIndexEntry{};
    // Writes the array form over an entry that was in the map form, so the removal below also has
    // to read that form.
    put_relation_handle(tx, h, false);
    EXPECT_EQ(failure([&] { destroy_relation(tx, "r"); }),
              "Cannot remove stored relation `r` with indices attached.");
  });
}

TEST_P(Catalogue, TemporaryRelationsLiveInTheRun) {
  db.run([](ScriptTx& tx) {
    RelationHandle t = create_relation(tx, Symbol("_t"), meta_kv());
    EXPECT_TRUE(t.is_temp);
    EXPECT_EQ(t.id.id, 1u);
    RelationHandle u = create_relation(tx, Symbol("_"), meta_kv());
    // A lone underscore is a temporary name too, and takes the second temporary id. The empty name
    // on the next check is a stored one.
    EXPECT_EQ(u.id.id, 2u);
    EXPECT_FALSE(create_relation(tx, Symbol(""), meta_kv()).is_temp);
    put_row(tx, t, {I(1), I(2)});
    EXPECT_EQ(collect_relation_rows(t, tx).rows.size(), 1u);
    // The storage never saw the temporary relation; the stored counter moved once.
    EXPECT_FALSE(tx.storage().exists(catalogue_key("_t"), false));
    EXPECT_EQ(tx.relation_counter->load(), 1u);
    auto ranges = destroy_relation(tx, "_t");
    EXPECT_EQ(ranges[0].first, relation_id_bytes(RelationId{1}));
    EXPECT_FALSE(lookup_relation_or_temp(tx, "_t"));
  });
  // `_` was not removed in the first run; it is gone because each run has a temporary store of its
  // own.
  db.run([](ScriptTx& tx) { EXPECT_FALSE(lookup_relation_or_temp(tx, "_")); });
}

// Two creations that commit in the opposite order of their ids leave the highest id recorded
// (the entry is raised, never lowered), and a reopen seeds the counter from the catalogue even
// where the entry is behind.
TEST_P(Catalogue, LastIdNeverGoesBackwards) {
  db.run([](ScriptTx& tx) {
    create_relation(tx, Symbol("a"), meta_kv());
    create_relation(tx, Symbol("b"), meta_kv());
    // Lower the entry as an older writer would have left it.
    tx.storage().put(last_id_key(), relation_id_bytes(RelationId{1}));
  });
  db.reopen();
  // The entry says 1 but `b` has id 2. Seeding from the entry alone would hand out 2 a second
  // time.
  EXPECT_EQ(db.counter(), 2u);
  db.run([](ScriptTx& tx) {
    EXPECT_EQ(create_relation(tx, Symbol("c"), meta_kv()).id.id, 3u);
    // Stands for a transaction with a higher id that committed first. The counter does not follow
    // the entry: it still hands out 4.
    tx.storage().put(last_id_key(), relation_id_bytes(RelationId{9}));
    create_relation(tx, Symbol("d"), meta_kv());  // id 4, below the stored 9
    EXPECT_EQ(tx.storage().get(last_id_key(), false), relation_id_bytes(RelationId{9}));
  });
}

// A new database holds a single zero byte as its version and eight zero bytes as its last id. Each
// altered version must then be refused with its own message.
TEST_P(Catalogue, StorageVersion) {
  {
    auto tx = db.engine().transact(false);
    EXPECT_EQ(tx->get(storage_version_key(), false), std::string(1, '\0'));
    EXPECT_EQ(tx->get(last_id_key(), false), std::string(8, '\0'));
  }
  struct Case {
    std::optional<std::string> version;
    std::string want;
  };
  const Case cases[] = {
      {std::string(2, '\0'), "Version mismatch: expect storage version [0], got [0, 0]"},
      {std::string("\x01"), "Version mismatch: expect storage version [0], got [1]"},
      {std::nullopt,
       "Storage is used but un-versioned, probably created by an ancient version of Drelm."},
  };
  for (const Case& c : cases) {
    // Each case changes the version in a write transaction that is not committed here, and the
    // check runs on that same transaction, so it has to see the pending change.
    auto tx = db.engine().transact(true);
    if (c.version) {
      tx->put(storage_version_key(), *c.version);
    } else {
      tx->del(storage_version_key());
    }
    EXPECT_EQ(failure([&] { check_storage_version(*tx); }), c.want);
  }
  // A version without the [Null] entry is a new storage: both are written again.
  auto tx = db.engine().transact(true);
  tx->del(last_id_key());
  EXPECT_EQ(check_storage_version(*tx).id, 0u);
  EXPECT_EQ(tx->get(last_id_key(), false), std::string(8, '\0'));
}

// Runs each test once for false and once for true, with engine_name supplying the suffix of the
// test names.
INSTANTIATE_TEST_SUITE_P(Engines, Catalogue, ::testing::Values(false, true), test::engine_name);

}  // namespace
}  // namespace drelm
