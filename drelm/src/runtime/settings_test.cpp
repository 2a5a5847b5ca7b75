/*
 * Checks the settings kept with a relation (access level, triggers, description) and the renaming
 * and swapping of temporary relations. Settings of stored relations are written in one transaction
 * and read back in another after the database is reopened, so they must come from storage. The
 * temporary cases work inside a single open transaction, because they depend on its temp store.
 * Refusals are compared by their full message text, so rewording an error breaks these tests.
 */
#include "runtime/relation_settings.hpp"

#include <gtest/gtest.h>

#include "runtime/catalogue.hpp"
#include "runtime/relation_read.hpp"
#include "runtime/stored_rows.hpp"
#include "runtime/temp_rename.hpp"
#include "runtime/test_support.hpp"

namespace drelm {
namespace {

using test::failure;
using test::I;

StoredRelationMetadata meta() {
  StoredRelationMetadata m;
  m.keys = {ColumnDef{"k", {}, nullptr}};
  return m;
}

// The bool parameter picks the engine. GoogleTest builds a new fixture for each case, so no
// relations carry over between tests.
class Settings : public ::testing::TestWithParam<bool> {
 protected:
  test::TestDb db{GetParam()};
};

TEST_P(Settings, LevelsTriggersAndDescriptionsSurviveReopen) {
  db.run([](ScriptTx& tx) {
    create_relation(tx, Symbol("a"), meta());
    create_relation(tx, Symbol("p"), meta());
    set_access_level(tx, Symbol("p"), AccessLevel::Protected);
    set_relation_triggers(tx, Symbol("p"), {"?[k] := _new[k]"}, {"?[k] := _old[k]"}, {});
    // Hiding the relation before describing it shows that the description can still be changed at
    // this level, unlike the triggers below.
    set_access_level(tx, Symbol("a"), AccessLevel::Hidden);
    set_relation_description(tx, "a", "hidden but described");
    // The last writer of each entry used the map form.
    EXPECT_EQ(tx.storage().get(catalogue_key("a"), false)->front(), '\x8d');
  });
  db.reopen();
  db.run([](ScriptTx& tx) {
    RelationHandle p = get_relation(tx, "p", false);
    EXPECT_EQ(p.access_level, AccessLevel::Protected);
    EXPECT_EQ(p.put_triggers, std::vector<std::string>{"?[k] := _new[k]"});
    EXPECT_EQ(p.rm_triggers, std::vector<std::string>{"?[k] := _old[k]"});
    EXPECT_TRUE(p.replace_triggers.empty());
    RelationHandle a = get_relation(tx, "a", false);
    EXPECT_EQ(a.description, "hidden but described");
    EXPECT_EQ(a.access_level, AccessLevel::Hidden);

    EXPECT_EQ(failure([&] { set_relation_triggers(tx, Symbol("a"), {}, {}, {}); }),
              "Insufficient access level hidden for set triggers on stored relation 'a'");
    // Hidden does not lock the level itself: it can still be moved to ReadOnly, which refuses
    // triggers too. Protected accepted them above.
    set_access_level(tx, Symbol("a"), AccessLevel::ReadOnly);
    EXPECT_EQ(failure([&] { set_relation_triggers(tx, Symbol("a"), {}, {}, {}); }),
              "Insufficient access level read_only for set triggers on stored relation 'a'");
    // Empty lists replace the earlier triggers instead of adding to them.
    set_relation_triggers(tx, Symbol("p"), {}, {}, {});
    EXPECT_TRUE(get_relation(tx, "p", false).put_triggers.empty());
    EXPECT_EQ(failure([&] { set_access_level(tx, Symbol("missing"), AccessLevel::Normal); }),
              "Cannot find requested stored relation 'missing'");
  });
}

TEST_P(Settings, TemporaryRelations) {
  auto tx = db.begin();
  // No relation named _tmp was created, yet the error is about temp stores, so the name is judged
  // before any lookup.
  EXPECT_EQ(failure([&] { set_relation_triggers(*tx, Symbol("_tmp"), {}, {}, {}); }),
            "Cannot set triggers for temp store");
  create_relation(*tx, Symbol("_a"), meta());
  EXPECT_EQ(failure([&] { set_access_level(*tx, Symbol("_a"), AccessLevel::ReadOnly); }),
            "Cannot set access level for temp store");
  set_relation_description(*tx, "_a", "scratch");
  EXPECT_EQ(get_relation(*tx, "_a", false).description, "scratch");
  EXPECT_FALSE(tx->storage().exists(catalogue_key("_a"), false));
}

TEST_P(Settings, RenameAndSwapTemporaryRelations) {
  auto tx = db.begin();
  RelationHandle a = create_relation(*tx, Symbol("_a"), meta());
  RelationHandle b = create_relation(*tx, Symbol("_b"), meta());
  // Different rows, 1 in _a and 2 in _b, let the later checks tell which data a name leads to.
  tx->temp.put(encode_key_for_store(a, Tuple{I(1)}), encode_val_for_store(a, Tuple{I(1)}));
  tx->temp.put(encode_key_for_store(b, Tuple{I(2)}), encode_val_for_store(b, Tuple{I(2)}));
  // Looks the name up afresh on each call; the handles a and b were taken before the swaps.
  auto rows_of = [&](std::string_view name) {
    return collect_relation_rows(get_relation(*tx, name, false), *tx).rows;
  };

  swap_temp_relations(*tx, Symbol("_a"), Symbol("_b"));
  EXPECT_EQ(rows_of("_a"), std::vector<Tuple>{{I(2)}});
  EXPECT_EQ(rows_of("_b"), std::vector<Tuple>{{I(1)}});
  // Swapping back also proves that the first swap released its intermediate name.
  swap_temp_relations(*tx, Symbol("_a"), Symbol("_b"));
  EXPECT_EQ(rows_of("_a"), std::vector<Tuple>{{I(1)}});

  EXPECT_EQ(failure([&] { rename_temp_relation(*tx, Symbol("_a"), Symbol("_a")); }),
            "Cannot create relation _a as one with the same name already exists");
  // Occupies the intermediate name that a swap needs, forcing it to fail. The rename below then
  // still finds row 1 under _a.
  create_relation(*tx, Symbol("_*temp*"), meta());
  EXPECT_EQ(failure([&] { swap_temp_relations(*tx, Symbol("_a"), Symbol("_b")); }),
            "Cannot create relation _*temp* as one with the same name already exists");
  rename_temp_relation(*tx, Symbol("_a"), Symbol("_c"));
  EXPECT_EQ(rows_of("_c"), std::vector<Tuple>{{I(1)}});
  EXPECT_EQ(failure([&] { get_relation(*tx, "_a", false); }),
            "Cannot find requested stored relation '_a'");

  // A stored relation never goes through the temporary store.
  create_relation(*tx, Symbol("s"), meta());
  // A stored name is refused on either side: s as a source here, s2 as a target next.
  EXPECT_EQ(failure([&] { swap_temp_relations(*tx, Symbol("s"), Symbol("_c")); }),
            "Bad name given");
  EXPECT_EQ(failure([&] { rename_temp_relation(*tx, Symbol("_c"), Symbol("s2")); }),
            "Bad name given");
  EXPECT_TRUE(lookup_relation_or_temp(*tx, "s"));
  EXPECT_TRUE(lookup_relation_or_temp(*tx, "_c"));
}

// Three tests over two parameter values give six cases.
INSTANTIATE_TEST_SUITE_P(Engines, Settings, ::testing::Values(false, true), test::engine_name);

}  // namespace
}  // namespace drelm
