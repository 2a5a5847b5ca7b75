// Catalogue records through the database's transactions: every reader sees the catalogue of its
// own moment, whatever the shared cache of decoded records holds.
#include "db/database.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "bridge/test_dir.hpp"
#include "runtime/catalogue.hpp"
#include "runtime/plain_index.hpp"
#include "runtime/relation_settings.hpp"
#include "runtime/test_support.hpp"

namespace drelm {
namespace {

class CatalogueRecords : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    db_.emplace(test::test_storage(GetParam(), dir_.path() / "db"), GetParam());
    db_->initialize();
    write([](ScriptTx& tx) {
      const ColumnDef k{"k", {ColType::simple(ColTypeKind::Int), false}, nullptr};
      const ColumnDef v{"v", {ColType::simple(ColTypeKind::Int), false}, nullptr};
      create_relation(tx, Symbol("r"), StoredRelationMetadata{{k}, {v}});
    });
  }

  void write(const std::function<void(ScriptTx&)>& f) {
    auto tx = db_->begin_tx(true);
    f(*tx);
    commit_script_tx(*tx);
  }
  // What a fresh reader finds: the description and the names of the indices.
  std::string seen() {
    auto tx = db_->begin_tx(false);
    return text(get_relation(*tx, "r", false));
  }
  static std::string text(const RelationHandle& h) {
    std::string out = h.description;
    for (const auto& [name, entry] : h.indices) out += " +" + name;
    return out;
  }

  test::TestDir dir_;
  std::optional<Database> db_;
};

TEST_P(CatalogueRecords, EveryCommittedChangeIsSeenAndNoUncommittedOne) {
  EXPECT_EQ(seen(), "");
  EXPECT_EQ(seen(), "");  // from the cache
  write([](ScriptTx& tx) { set_relation_description(tx, "r", "first"); });
  EXPECT_EQ(seen(), "first");
  write([](ScriptTx& tx) {
    const Symbol cols[] = {Symbol("v")};
    create_index(tx, Symbol("r"), Symbol("by_v"), cols);
    // The writer reads its own change.
    EXPECT_EQ(text(get_relation(tx, "r", false)), "first +by_v");
  });
  EXPECT_EQ(seen(), "first +by_v");
  {
    auto tx = db_->begin_tx(true);
    set_relation_description(*tx, "r", "dropped");
    EXPECT_EQ(text(get_relation(*tx, "r", false)), "dropped +by_v");
  }  // never committed
  EXPECT_EQ(seen(), "first +by_v");
  write([](ScriptTx& tx) { rename_relation(tx, Symbol("r"), Symbol("s")); });
  auto tx = db_->begin_tx(false);
  EXPECT_THROW(get_relation(*tx, "r", false), ErrorReport);
  EXPECT_EQ(text(get_relation(*tx, "s", false)), "first +by_v");
}

// On RocksDB transactions run side by side: a reader opened before a change keeps its snapshot,
// a writer opened before it reads what is committed at each read.
TEST_P(CatalogueRecords, TransactionsOpenAcrossAChangeSeeTheirOwnMoment) {
  if (!GetParam()) GTEST_SKIP() << "an in-memory writer excludes every other transaction";
  auto reader = db_->begin_tx(false);
  auto writer = db_->begin_tx(true);
  EXPECT_EQ(text(get_relation(*reader, "r", false)), "");
  write([](ScriptTx& tx) { set_relation_description(tx, "r", "changed"); });
  EXPECT_EQ(text(get_relation(*reader, "r", false)), "");
  EXPECT_EQ(text(get_relation(*writer, "r", false)), "changed");
  EXPECT_EQ(seen(), "changed");
  EXPECT_EQ(text(get_relation(*reader, "r", false)), "");
}

INSTANTIATE_TEST_SUITE_P(Engines, CatalogueRecords, ::testing::Bool(), test::engine_name);

}  // namespace
}  // namespace drelm
