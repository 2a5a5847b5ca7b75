// Salvaging a damaged RocksDB database folder through the engine's public face: the rows on both
// sides of a damaged block come back, the damaged folder is only read, and a folder that cannot
// be salvaged leaves nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bridge/test_dir.hpp"
#include "drelm/db.hpp"

namespace drelm {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t ROWS = 8000;

std::string row_text(std::int64_t k) {
  return "值 é 🙂 " + std::to_string(k) + std::string(100, 'x');
}

// The relation `r` with ROWS rows; `in_log` more rows are left in the log only.
void make_database(const std::string& path, std::int64_t in_log) {
  const auto put = [&](std::int64_t from, std::int64_t to) {
    auto db = open_database("rocksdb", path);
    ASSERT_TRUE(db) << db.error().message();
    if (from == 0) {
      ASSERT_TRUE(db->run_script(":create r { k: Int => v: String }", {}, false));
    }
    std::vector<DataValue> rows;
    for (std::int64_t k = from; k < to; ++k) {
      rows.push_back(DataValue::list({DataValue::from_int(k), DataValue::str(row_text(k))}));
    }
    ASSERT_TRUE(db->run_script("?[k, v] <- $rows :put r { k => v }",
                               {{"rows", DataValue::list(std::move(rows))}}, false));
  };
  put(0, ROWS);  // written into a table by the next open
  put(ROWS, ROWS + in_log);
}

std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[fs::relative(e.path(), dir).string()] = {std::istreambuf_iterator<char>(in), {}};
  }
  return out;
}

// The keys of `r` in the database at `path`, and whether each row's text is its own.
std::vector<std::int64_t> keys(const std::string& path) {
  auto db = open_database("rocksdb", path);
  EXPECT_TRUE(db) << db.error().message();
  if (!db) return {};
  auto rows = db->run_script("?[k, v] := *r[k, v]", {}, true);
  EXPECT_TRUE(rows) << rows.error().message();
  std::vector<std::int64_t> out;
  for (const auto& row : rows->rows) {
    out.push_back(row[0].get_int());
    EXPECT_EQ(row[1].get_str(), row_text(row[0].get_int()));
  }
  return out;
}

TEST(Salvage, RowsOnBothSidesOfADamagedBlockComeBackAndTheDamagedFolderIsOnlyRead) {
  test::TestDir dir;
  const std::string damaged = dir / "db";
  make_database(damaged, 10);
  std::vector<fs::path> tables;
  for (const auto& e : fs::directory_iterator(fs::path(damaged) / "data")) {
    if (e.path().extension() == ".sst") tables.push_back(e.path());
  }
  ASSERT_FALSE(tables.empty());
  const fs::path table = *std::max_element(tables.begin(), tables.end(), [](auto& a, auto& b) {
    return fs::file_size(a) < fs::file_size(b);
  });
  {
    std::mt19937 gen(7);
    std::string noise(4096, '\0');
    for (char& c : noise) c = static_cast<char>(gen() & 0xff);
    std::fstream f(table, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(fs::file_size(table) / 2));
    f.write(noise.data(), static_cast<std::streamsize>(noise.size()));
  }
  {
    auto db = open_database("rocksdb", damaged);
    ASSERT_TRUE(db);  // the damage does not show at open, only when read
    auto all = db->run_script("?[k] := *r[k, _]", {}, true);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().code().value_or(""), "rocksdb::kCorruption::kNone");
  }
  const auto before = snapshot(damaged);

  auto report = salvage_database(damaged, dir / "out");
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_GE(report->unreadable_spans, 1u);
  EXPECT_EQ(snapshot(damaged), before);
  const auto got = keys(dir / "out");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), 0);
  EXPECT_EQ(got.back(), ROWS + 9);
  // At most the rows of the damaged blocks are missing (a log already written into the table
  // may still hold them).
  EXPECT_LE(got.size(), static_cast<std::size_t>(ROWS + 10));
  EXPECT_GT(got.size(), static_cast<std::size_t>(ROWS * 9 / 10));
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
}

TEST(Salvage, AFolderWithoutItsCurrentFileComesBackWholeWithWhatItsLogHeld) {
  test::TestDir dir;
  const std::string damaged = dir / "db";
  make_database(damaged, 500);
  fs::remove(fs::path(damaged) / "data" / "CURRENT");
  EXPECT_FALSE(open_database("rocksdb", damaged));
  auto report = salvage_database(damaged, dir / "out");
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->unreadable_spans, 0u);
  EXPECT_EQ(keys(dir / "out").size(), static_cast<std::size_t>(ROWS + 500));
}

TEST(Salvage, WhatCannotBeSalvagedLeavesNothingBehind) {
  test::TestDir dir;
  std::ofstream(dir / "a file") << "not a database";
  auto from_file = salvage_database(dir / "a file", dir / "out");
  ASSERT_FALSE(from_file);
  EXPECT_FALSE(fs::exists(dir / "out"));

  make_database(dir / "db", 0);
  fs::create_directories(dir / "taken");
  std::ofstream(dir / "taken/kept") << "kept";
  ASSERT_FALSE(salvage_database(dir / "db", dir / "taken"));
  EXPECT_EQ(snapshot(dir / "taken").at("kept"), "kept");
}

}  // namespace
}  // namespace drelm
