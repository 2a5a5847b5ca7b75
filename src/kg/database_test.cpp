// Opening the graph's folder: created when new, reused when it exists, moved aside (never
// deleted) only when RocksDB finds it corrupt or its core relations have another shape, and
// left byte for byte on every other failure.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>

#include "drelm/db.hpp"
#include "kg/database.hpp"
#include "kg/store.hpp"

namespace nusk {
namespace {

namespace fs = std::filesystem;

class Open : public ::testing::Test {
 protected:
  Open() {
    std::string pattern = (fs::temp_directory_path() / "kg-open-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = pattern;
    path_ = (root_ / "kg.db").string();
  }
  ~Open() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Every file below `dir` with its bytes.
  static std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    if (!fs::is_directory(dir)) {
      std::ifstream in(dir, std::ios::binary);
      out[""] = {std::istreambuf_iterator<char>(in), {}};
      return out;
    }
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      out[fs::relative(e.path(), dir).string()] = {std::istreambuf_iterator<char>(in), {}};
    }
    return out;
  }
  std::vector<fs::path> broken_folders() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(root_)) {
      if (e.path().filename().string().starts_with("kg.db.broken-")) out.push_back(e.path());
    }
    return out;
  }
  // A database in the folder whose kg_entity (or `relation`) has two columns only.
  void write_other_layout(const std::string& relation) {
    auto db = drelm::open_database("rocksdb", path_);
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        db->run_script(":create " + relation + " { id: String => name: String }", {}, false));
    ASSERT_TRUE(db->run_script(
        "?[id, name] <- [['kept', 'row']] :put " + relation + " { id => name }", {}, false));
  }

  fs::path root_;
  std::string path_;
};

TEST_F(Open, NewFolderThenReopenSaysNothing) {
  for (int run = 0; run < 2; ++run) {
    ::testing::internal::CaptureStderr();
    {
      auto db = kg_open(path_);
      ASSERT_TRUE(db) << db.error();
      ASSERT_TRUE(kg_put_project(*db, "p", "kept", "", {}));
      EXPECT_EQ(kg_list_projects(*db).value().size(), 1u);
      EXPECT_TRUE(kg_topic_graph(*db));  // all ten relations are there
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

TEST_F(Open, CoreRelationOfAnotherShapeIsMovedAsideNotDeleted) {
  write_other_layout("kg_entity");
  const auto before = snapshot(path_);
  {
    ::testing::internal::CaptureStderr();
    auto db = kg_open(path_);
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(db) << db.error();
    EXPECT_NE(said.find("KG schema init failed, moved to " + path_ + ".broken-"), std::string::npos)
        << said;
    EXPECT_NE(said.find("DB health check failed: "), std::string::npos);
    EXPECT_EQ(kg_stats(*db).value().entity_count, 0);
  }
  const auto broken = broken_folders();
  ASSERT_EQ(broken.size(), 1u);
  // The old folder is kept whole beside the new one (its log may have been replayed).
  const auto kept = snapshot(broken.front());
  EXPECT_EQ(kept.at("manifest"), before.at("manifest"));
  auto old = drelm::open_database("rocksdb", broken.front().string());
  ASSERT_TRUE(old);
  auto rows = old->run_script("?[n] := *kg_entity['kept', n]", {}, true);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->rows.size(), 1u);
}

TEST_F(Open, OtherRelationOfAnotherShapeOpensInPlace) {
  write_other_layout("kg_topic");
  auto db = kg_open(path_);
  ASSERT_TRUE(db) << db.error();
  EXPECT_TRUE(broken_folders().empty());
  EXPECT_FALSE(kg_list_topics(*db));  // that relation's operations fail instead
  EXPECT_TRUE(kg_stats(*db));
}

TEST_F(Open, CorruptFolderIsMovedAside) {
  { ASSERT_TRUE(kg_open(path_)); }
  std::ofstream(fs::path(path_) / "data" / "CURRENT", std::ios::trunc) << "garbage";
  ::testing::internal::CaptureStderr();
  auto db = kg_open(path_);
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(db) << db.error();
  EXPECT_NE(said.find("KG database open failed, moved to"), std::string::npos) << said;
  EXPECT_EQ(broken_folders().size(), 1u);
}

TEST_F(Open, OtherFailuresLeaveTheFolderUntouched) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> prepare;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"newer storage version",
       [](const std::string& p) {
         fs::create_directories(p);
         std::ofstream(fs::path(p) / "manifest", std::ios::binary)
             << std::string("\x81\xaf", 2) + "storage_version" + "\x04";
       },
       "Unknown storage version 4"},
      {"not a folder", [](const std::string& p) { std::ofstream(p) << "a file"; },
       "Failed to open KG database: "},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove_all(path_, ec);
    c.prepare(path_);
    const auto before = snapshot(path_);
    auto db = kg_open(path_);
    ASSERT_FALSE(db) << c.name;
    EXPECT_NE(db.error().find(c.error), std::string::npos) << c.name << ": " << db.error();
    EXPECT_EQ(snapshot(path_), before) << c.name;
    EXPECT_TRUE(broken_folders().empty()) << c.name;
  }
}

TEST_F(Open, FolderHeldOpenElsewhereIsLeftAlone) {
  auto first = kg_open(path_);
  ASSERT_TRUE(first);
  ASSERT_TRUE(kg_put_project(*first, "p", "kept", "", {}));
  auto second = kg_open(path_);
  ASSERT_FALSE(second);
  EXPECT_TRUE(broken_folders().empty());
  EXPECT_EQ(kg_list_projects(*first).value().size(), 1u);
}

TEST_F(Open, UnreadableFolderIsLeftAlone) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  { ASSERT_TRUE(kg_open(path_)); }
  fs::permissions(path_, fs::perms::none);
  auto db = kg_open(path_);
  fs::permissions(path_, fs::perms::owner_all);
  EXPECT_FALSE(db);
  EXPECT_TRUE(broken_folders().empty());
}

}  // namespace
}  // namespace nusk
