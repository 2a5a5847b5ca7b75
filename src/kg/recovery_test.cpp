// A damaged graph folder goes through recovery: every project and link that can be read is in
// the new graph at the next start and the one after, the damaged folder is kept aside, and the
// notice says what was carried and where the damaged copy lies. The damage is made here, as a
// disk, a crash or a sync tool makes it.
#include "kg/recovery.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "drelm/db.hpp"
#include "kg/database.hpp"
#include "kg/locked.hpp"
#include "kg/store.hpp"
#include "records/stored.hpp"
#include "state/states.hpp"

namespace nusk {
namespace {

namespace fs = std::filesystem;

// Line j goes to project j % 40, so 120 links give each project exactly three; p3 gets c3, c43 and
// c83. The notice test spells both numbers out as text, so changing them here means changing it
// too.
constexpr int PROJECTS = 40;
constexpr int LINKS = 120;

// Multi-byte characters make the carrying of rows prove that it keeps text byte for byte, and the
// number keeps the names distinct, which the count in expect_everything relies on.
std::string project_name(int i) { return "项目 é 🙂 " + std::to_string(i); }

// A fixed seed gives the same bytes on every run, so a failing damage case can be repeated.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// Opening with both in and out keeps the rest of the file, where out alone would truncate it. The
// file must already exist, and its length stays the same as long as the bytes end before its end.
void overwrite(const fs::path& file, std::uintmax_t at, const std::string& bytes) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The files of the RocksDB folder whose names match.
std::vector<fs::path> files(const fs::path& data,
                            const std::function<bool(const std::string&)>& is) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(data)) {
    if (is(e.path().filename().string())) out.push_back(e.path());
  }
  return out;
}

// Picks the table that holds the bulk of the entities. With fewer than two tables the projects
// would lie in the same one, and damaging it would destroy rows the tests expect to survive, hence
// the check on the count.
fs::path largest_table(const fs::path& data) {
  auto tables = files(data, [](const std::string& n) { return n.ends_with(".sst"); });
  EXPECT_GE(tables.size(), 2u);
  return *std::max_element(tables.begin(), tables.end(), [](const auto& a, const auto& b) {
    return fs::file_size(a) < fs::file_size(b);
  });
}

// One healthy graph is built for the whole suite, since filling it is the slow part. Each test
// then damages its own copy in its own temporary folder, so made_ must never be opened or changed
// after make_graph.
class Recovery : public ::testing::Test {
 public:
  // Public because the damage functions reach it through a plain Recovery reference, which a
  // test's derived class may not use for protected members.
  fs::path data() const { return fs::path(path_) / "data"; }

 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the six X's in this string in place, so afterwards the string itself is the
    // folder's name.
    std::string pattern = (fs::temp_directory_path() / "kg-made-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    made_ = fs::path(pattern) / "kg.db";
    make_graph(made_.string());
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(made_.parent_path(), ec);
  }

  // Projects, links and a summary first, written into a table by the next open; then many
  // entities (what the vault gives back), in a larger table of their own; then a few more
  // entities left in the log.
  static void make_graph(const std::string& path) {
    {
      // The block closes this handle before the next open, which needs the folder to itself and
      // turns this log into the small table of projects, links and a summary.
      auto db = kg_open(path);
      ASSERT_TRUE(db) << db.error();
      for (int i = 0; i < PROJECTS; ++i) {
        ASSERT_TRUE(kg_put_project(*db, "p" + std::to_string(i), project_name(i), "Lumière", {}));
      }
      for (int j = 0; j < LINKS; ++j) {
        ASSERT_TRUE(kg_link_project_conversation(*db, "p" + std::to_string(j % PROJECTS),
                                                 "c" + std::to_string(j), "design", j));
      }
      ASSERT_TRUE(kg_put_summary(*db, "c0", "Über 灯塔", "Lighthouse", "design", {"oil"}, {"lamps"},
                                 {0.5}));
    }
    // Each call opens the graph, writes one batch and closes it again, so every batch ends up in a
    // log of its own.
    const auto entities = [&](int from, int to) {
      auto db = kg_open(path);
      ASSERT_TRUE(db) << db.error();
      std::vector<drelm::DataValue> rows;
      for (int i = from; i < to; ++i) {
        // The 150 filler letters in each row help make this table larger than the one with the
        // projects, which largest_table depends on.
        rows.push_back(drelm::DataValue::list({kg_text("e" + std::to_string(i)),
                                               kg_text("keyword " + std::string(150, 'k')),
                                               kg_int(1), kg_text("[]"), kg_text("keyword")}));
      }
      ASSERT_TRUE(db->mutate(
          "?[id, name, frequency, embedding, entity_type] <- $rows :put kg_entity { id => name, "
          "frequency, embedding, entity_type }",
          {{"rows", drelm::DataValue::list(std::move(rows))}}));
    };
    entities(0, 6000);
    // This open moves the first 6000 rows out of the log into a table, and its own ten rows stay
    // behind. Without them there would be no rows in the log for the log damage to destroy.
    entities(6000, 6010);
  }

  Recovery() {
    std::string pattern = (fs::temp_directory_path() / "kg-recovery-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = pattern;
    path_ = (root_ / "kg.db").string();
    // The recursive option is needed because the engine's files lie one level down, in "data".
    fs::copy(made_, path_, fs::copy_options::recursive);
  }
  // The error code form keeps a failed removal from throwing out of a destructor.
  ~Recovery() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Looks only beside this test's own graph, so folders kept by other tests are not counted.
  std::vector<fs::path> kept() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(root_)) {
      if (e.path().filename().string().starts_with("kg.db.broken-")) out.push_back(e.path());
    }
    return out;
  }

  // Every project and link of the fixture is in the graph.
  static void expect_everything(const KgDatabase& db, const std::string& when) {
    // The asserts here return from this function only; a caller goes on after a failure, and
    // `when` tells which start it belongs to.
    auto projects = kg_list_projects(db);
    ASSERT_TRUE(projects) << when << ": " << projects.error();
    std::set<std::string> names;
    std::size_t links = 0;
    for (const auto& p : *projects) {
      names.insert(p.name);
      // Summing the counts per project finds links that were lost or doubled: 40 projects with 3
      // each must give 120.
      links += static_cast<std::size_t>(p.conversation_count);
    }
    EXPECT_EQ(names.size(), static_cast<std::size_t>(PROJECTS)) << when;
    EXPECT_TRUE(names.contains(project_name(7))) << when;
    EXPECT_EQ(links, static_cast<std::size_t>(LINKS)) << when;
    auto linked = kg_list_project_conversations(db, "p3");
    ASSERT_TRUE(linked) << when;
    // c3, c43 and c83, the three values of j below 120 with j % 40 equal to 3.
    ASSERT_EQ(linked->size(), 3u) << when;
    EXPECT_EQ(linked->front().phase, "design");
    auto summaries = kg_list_summaries(db);
    ASSERT_TRUE(summaries) << when;
    EXPECT_EQ(summaries->size(), 1u) << when;
  }

  static inline fs::path made_;
  fs::path root_;
  std::string path_;
};

TEST_F(Recovery, DamageFoundAtOpenKeepsEveryProjectAndLinkAcrossTwoStarts) {
  struct Case {
    const char* name;
    std::function<void(const Recovery&)> damage;
  };
  // The cases strike either the entities' table, the log with its last ten entities, or the files
  // that tell RocksDB which tables belong to the database. None touches the table with the
  // projects, so each case can demand all 40 projects and 120 links.
  const std::vector<Case> cases = {
      {"largest table deleted", [](const Recovery& t) { fs::remove(largest_table(t.data())); }},
      {"largest table truncated",
       [](const Recovery& t) {
         const auto table = largest_table(t.data());
         fs::resize_file(table, fs::file_size(table) / 2);
       }},
      {"64 bytes of the MANIFEST overwritten",
       [](const Recovery& t) {
         for (const auto& m :
              files(t.data(), [](const auto& n) { return n.starts_with("MANIFEST-"); })) {
           overwrite(m, 16, random_bytes(64, 1));
         }
       }},
      {"MANIFEST replaced",
       [](const Recovery& t) {
         for (const auto& m :
              files(t.data(), [](const auto& n) { return n.starts_with("MANIFEST-"); })) {
           std::ofstream(m, std::ios::binary | std::ios::trunc)
               << random_bytes(fs::file_size(m) + 100, 2);
         }
       }},
      {"log replaced with random bytes",
       [](const Recovery& t) {
         const auto logs = files(t.data(), [](const auto& n) { return n.ends_with(".log"); });
         // Guards against a case that damages nothing. It leaves the lambda only, and the missing
         // recovery then fails the checks after the open.
         ASSERT_FALSE(logs.empty());
         for (const auto& log : logs) {
           std::ofstream(log, std::ios::binary | std::ios::trunc) << random_bytes(64 << 10, 3);
         }
       }},
      {"CURRENT removed", [](const Recovery& t) { fs::remove(t.data() / "CURRENT"); }},
      {"CURRENT names a missing MANIFEST",
       [](const Recovery& t) {
         // CURRENT holds the name of the manifest in use, followed by a newline; a number this
         // high names a file that is not there.
         std::ofstream(t.data() / "CURRENT", std::ios::trunc) << "MANIFEST-999999\n";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Every case starts from a fresh copy with the earlier kept folders gone, so that exactly one
    // kept folder afterwards means this case made it.
    for (const auto& old : kept()) fs::remove_all(old, ec);
    fs::remove_all(path_, ec);
    fs::copy(made_, path_, fs::copy_options::recursive);
    c.damage(*this);
    std::optional<KgRecovery> recovered;
    {
      ::testing::internal::CaptureStderr();
      // The optional is filled only when the open had to recover, which is how the later starts
      // below show that they did not.
      auto db = kg_open(path_, &recovered);
      const std::string said = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(db) << db.error();
      expect_everything(*db, "first start");
      EXPECT_NE(said.find("KG database open failed, recovered"), std::string::npos) << said;
      ASSERT_TRUE(recovered);
      const std::string notice = kg_recovery_notice(*recovered);
      EXPECT_NE(notice.find("40 projects, 120 project links, 1 summaries"), std::string::npos)
          << notice;
      EXPECT_NE(notice.find("kept as kg.db.broken-"), std::string::npos) << notice;
      // The notice may name the kept folder but not where it lies on the machine.
      EXPECT_EQ(notice.find(root_.string()), std::string::npos) << notice;
    }
    ASSERT_EQ(kept().size(), 1u);
    EXPECT_FALSE(fs::exists(path_ + ".salvage"));
    // A recovered graph must open as an ordinary one: a second recovery would set `again` and
    // leave another kept folder.
    for (const char* when : {"second start", "third start"}) {
      std::optional<KgRecovery> again;
      auto db = kg_open(path_, &again);
      ASSERT_TRUE(db) << when << ": " << db.error();
      EXPECT_FALSE(again) << when;
      expect_everything(*db, when);
    }
    EXPECT_EQ(kept().size(), 1u);
  }
}

TEST_F(Recovery, AFileInPlaceOfTheFolderIsKeptAsideAndANewGraphOpens) {
  // The folder has to go first, because a file cannot be created under the name of an existing
  // directory.
  fs::remove_all(path_);
  std::ofstream(path_) << "not a graph";
  std::optional<KgRecovery> recovered;
  auto db = kg_open(path_, &recovered);
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(recovered);
  // Nothing can be read from a plain file, so all six are told as lost: projects, their links,
  // summaries, the digest, topics and their links.
  EXPECT_EQ(recovered->lost.size(), 6u);
  EXPECT_EQ(kg_list_projects(*db).value().size(), 0u);
  const auto aside = kept();
  ASSERT_EQ(aside.size(), 1u);
  std::ifstream in(aside.front());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a graph");
  ASSERT_TRUE(kg_put_project(*db, "new", "Nouveau", "", {}));
}

// Damage that does not show at open: the first read that meets it starts the recovery on its
// own thread; the graph answers "being repaired" meanwhile and has every project afterwards, and
// at the next start.
TEST_F(Recovery, DamageMetWhileRunningIsRepairedOnceInTheBackground) {
  const auto table = largest_table(data());
  // Random bytes in the middle of the table hit stored rows, which RocksDB checks when it reads
  // the block rather than when it opens the database.
  overwrite(table, fs::file_size(table) / 2, random_bytes(4096, 4));
  KgState state;
  int repairs = 0;
  state.reopen = [&]() -> std::expected<std::shared_ptr<KgDatabase>, std::string> {
    auto opened = kg_open(path_);
    if (!opened) return std::unexpected(opened.error());
    return std::make_shared<KgDatabase>(std::move(*opened));
  };
  state.repair =
      [&](const std::string& cause) -> std::expected<std::shared_ptr<KgDatabase>, std::string> {
    // Counted on the repair's thread, so the test reads it only after waiting for `repairing` to
    // clear.
    ++repairs;
    auto recovered = kg_recover(path_, cause);
    if (!recovered) return std::unexpected(recovered.error());
    return std::make_shared<KgDatabase>(std::move(recovered->first));
  };
  auto listed = with_kg_state(state, [](const KgDatabase& db) { return kg_list_projects(db); });
  ASSERT_TRUE(listed) << listed.error();  // the damage lies among the entities
  EXPECT_TRUE(kept().empty());
  // A route's request holds the damaged handle while the damage is met and for a while after:
  // the repair opens the new graph at the same path only once that handle is let go.
  auto route = current_kg(state);
  ASSERT_TRUE(route) << route.error();
  // The stats count the entities too, so unlike the project list this read runs into the damaged
  // block.
  auto stats = with_kg_state(state, [](const KgDatabase& db) { return kg_stats(db); });
  // Long enough for the repair to start and find the handle still held; it must wait for the reset
  // below rather than fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  route->reset();
  ASSERT_FALSE(stats);
  EXPECT_NE(stats.error().find("rocksdb::kCorruption"), std::string::npos) << stats.error();
  EXPECT_TRUE(stats.error().ends_with(KG_REPAIR_STARTED)) << stats.error();
  // One line, and no path of the machine in it.
  EXPECT_EQ(stats.error().find(root_.string()), std::string::npos) << stats.error();
  EXPECT_EQ(stats.error().find('\n'), std::string::npos) << stats.error();
  // Blocks while the flag is true and returns at once if the repair has already finished.
  state.repairing.wait(true);
  EXPECT_EQ(repairs, 1);
  ASSERT_EQ(kept().size(), 1u);
  // Returns an empty expected because with_kg_state wants an operation that can fail; the checks
  // report through gtest.
  with_kg_state(state, [&](const KgDatabase& db) -> std::expected<void, std::string> {
    expect_everything(db, "after the repair");
    return {};
  });
  EXPECT_TRUE(with_kg_state(state, [](const KgDatabase& db) { return kg_stats(db); }));
  EXPECT_EQ(repairs, 1);
  **state.kg.lock() = std::nullopt;
  // The state's handle was emptied just before, since RocksDB's lock lets only one open handle
  // hold a folder.
  auto next = kg_open(path_);
  ASSERT_TRUE(next) << next.error();
  expect_everything(*next, "next start");
}

// With the flag already set, the call must answer at once and not reach for the folder, which the
// repair may have moved aside; `reopen` fails the test if it is called.
TEST(RecoveryWhileBusy, TheGraphSaysItIsBeingRepaired) {
  KgState state;
  state.repairing = true;
  state.reopen = []() -> std::expected<std::shared_ptr<KgDatabase>, std::string> {
    ADD_FAILURE() << "opened while repaired";
    return std::unexpected(std::string("no"));
  };
  auto answer = with_kg_state(state, [](const KgDatabase& db) { return kg_list_projects(db); });
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), KG_BEING_REPAIRED);
}

// Relative paths such as a/b stay as they are, and quotes and brackets around a path survive. A
// path glued to the word before it, as in "sstable/tmp/…", is still found and gets a space in
// front of its last part.
TEST(ErrorTexts, AbsolutePathsAreCutToTheirLastPart) {
  EXPECT_EQ(without_absolute_paths("block checksum mismatch in /home/u/.nusk/kg.db/data/000012.sst "
                                   "(\"/tmp/x/LOCK\") a/b"),
            "block checksum mismatch in 000012.sst (\"LOCK\") a/b");
  EXPECT_EQ(without_absolute_paths("/"), "");
  EXPECT_EQ(
      without_absolute_paths("too short to be an sstable/tmp/k/kg.db/data/000020.sst in file"),
      "too short to be an sstable 000020.sst in file");
}

}  // namespace
}  // namespace nusk
