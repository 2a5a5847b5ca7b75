// Opening the graph's folder: created when new, reused when it exists, moved aside (never
// deleted) and recovered when it cannot be opened or its core relations have another shape, and
// left byte for byte when it is held elsewhere, on a full disk or of a newer storage version.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "drelm/db.hpp"
#include "full_disk.hpp"
#include "kg/database.hpp"
#include "kg/locked.hpp"
#include "kg/store.hpp"
#include "records/stored.hpp"
#include "state/states.hpp"

namespace nusk {
namespace {

namespace fs = std::filesystem;

// Runs kg_open against a folder prepared in a known state, then checks what it returned, what it
// printed and what is left on disk. The fixture gives a test its own temporary root with the
// graph's folder one level below, so a folder moved aside shows up as a sibling. Graphs are often
// held in an inner block, because a folder must be closed before the test can damage it or open it
// again.
class Open : public ::testing::Test {
 protected:
  Open() {
    // mkdtemp replaces the X characters in place, so it needs a writable string, and root_ is read
    // from that same buffer afterwards.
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
    // Keyed by path relative to the folder, so two snapshots compare equal whatever order the
    // files were listed in, and a folder can still be matched after it has been renamed.
    // Directories themselves are not recorded.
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
    // Opens the store directly instead of through kg_open, so the relation exists with this shape
    // before the graph's own schema is applied. db closes on return, leaving the folder free for
    // the test. A failed ASSERT here ends only this helper, not the calling test.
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
  // The first run creates the folder and the second finds it. Both put project p, so the count
  // stays 1 because the second put replaces the stored row.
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
  // Opened as a plain store, since kg_open would reject this shape again. Finding the row shows
  // that the move kept the data and not just the file names.
  auto old = drelm::open_database("rocksdb", broken.front().string());
  ASSERT_TRUE(old);
  auto rows = old->run_script("?[n] := *kg_entity['kept', n]", {}, true);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->rows.size(), 1u);
}

TEST_F(Open, OtherRelationOfAnotherShapeOpensInPlace) {
  // kg_topic is not among the relations whose shape decides whether the folder is moved, so the
  // open succeeds and the mismatch surfaces when topics are queried.
  write_other_layout("kg_topic");
  auto db = kg_open(path_);
  ASSERT_TRUE(db) << db.error();
  EXPECT_TRUE(broken_folders().empty());
  EXPECT_FALSE(kg_list_topics(*db));  // that relation's operations fail instead
  EXPECT_TRUE(kg_stats(*db));
}

TEST_F(Open, CorruptFolderIsMovedAsideAndRecovered) {
  {
    auto db = kg_open(path_);
    ASSERT_TRUE(db);
    ASSERT_TRUE(kg_put_project(*db, "p", "kept", "", {}));
  }
  // Done after the block above has closed the graph. CURRENT is the file RocksDB reads to find its
  // manifest, so garbage there makes the open fail. The temporary stream is flushed and closed at
  // the end of this statement, before kg_open runs.
  std::ofstream(fs::path(path_) / "data" / "CURRENT", std::ios::trunc) << "garbage";
  ::testing::internal::CaptureStderr();
  auto db = kg_open(path_);
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(db) << db.error();
  EXPECT_NE(said.find("KG database open failed, recovered"), std::string::npos) << said;
  EXPECT_EQ(broken_folders().size(), 1u);
  // Unlike the shape mismatch, which starts an empty graph, recovery brings the stored project
  // back.
  EXPECT_EQ(kg_list_projects(*db).value().size(), 1u);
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
  // first stays open throughout, so the second open meets a held folder. The last check reads
  // through first to show that the refused open did not disturb it.
  auto first = kg_open(path_);
  ASSERT_TRUE(first);
  ASSERT_TRUE(kg_put_project(*first, "p", "kept", "", {}));
  auto second = kg_open(path_);
  ASSERT_FALSE(second);
  EXPECT_TRUE(broken_folders().empty());
  EXPECT_EQ(kg_list_projects(*first).value().size(), 1u);
}

TEST_F(Open, UnreadableFolderIsKeptAsideAndANewGraphOpens) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  { ASSERT_TRUE(kg_open(path_)); }
  fs::permissions(path_, fs::perms::none);
  auto db = kg_open(path_);
  const auto kept = broken_folders();
  // Access is given back before any check, because remove_all in the destructor cannot list a
  // folder without permissions.
  for (const auto& folder : kept) fs::permissions(folder, fs::perms::owner_all);
  EXPECT_TRUE(db);
  EXPECT_EQ(kept.size(), 1u);
}

// A graph that a full disk kept from opening is opened when next needed once there is room, and a
// graph whose writes failed for want of room writes again once there is: no restart either way.
TEST_F(Open, AFullDiskHoldsTheGraphBackOnlyWhileItIsFull) {
  const fs::path mount = root_ / "disk";
  nusk::testing::FullDisk disk(mount, 8 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no rights to mount a file system";
  const std::string path = (mount / "kg.db").string();
  // Declared after disk, so it is destroyed first and the graph is closed before the disk object
  // goes away.
  KgState state;
  state.reopen = [&]() -> std::expected<std::shared_ptr<KgDatabase>, std::string> {
    auto opened = kg_open(path);
    if (!opened) return std::unexpected(opened.error());
    return std::make_shared<KgDatabase>(std::move(*opened));
  };
  const auto put = [&](const std::string& id) {
    return with_kg_state(state, [&](const KgDatabase& db) {
      return kg_put_project(db, id, "项目 é 🙂 " + std::string(200 << 10, 'x'), "", {});
    });
  };
  disk.fill();
  auto refused = put("p1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().starts_with("KG database not initialized: Failed to open KG database"))
      << refused.error();
  EXPECT_NE(refused.error().find("No space left on device"), std::string::npos) << refused.error();
  EXPECT_TRUE(refused.error().ends_with(KG_TRIED_AGAIN)) << refused.error();
  EXPECT_TRUE(broken_folders().empty());
  disk.free_space();
  ASSERT_TRUE(put("p1"));

  disk.fill();
  std::optional<std::string> failed;
  // Stops at the first refused put. The bound of 58 puts, each a little over 200 KiB and about 11
  // MiB together against a disk of 8 MiB, ends the test if none is refused.
  for (int i = 2; i < 60 && !failed; ++i) {
    if (auto r = put("p" + std::to_string(i)); !r) failed = r.error();
  }
  ASSERT_TRUE(failed) << "the disk never filled";
  EXPECT_NE(failed->find("No space left on device"), std::string::npos) << *failed;
  EXPECT_TRUE(failed->ends_with(KG_TRIED_AGAIN)) << *failed;
  disk.free_space();
  auto again = put("after");
  ASSERT_TRUE(again) << again.error();
  auto projects = with_kg_state(state, [](const KgDatabase& db) { return kg_list_projects(db); });
  ASSERT_TRUE(projects) << projects.error();
  // Looks for this id alone, since how many of the filler projects got in before the failure is
  // not fixed.
  EXPECT_TRUE(std::ranges::any_of(*projects, [](const auto& p) { return p.id == "after"; }));
}

}  // namespace
}  // namespace nusk
