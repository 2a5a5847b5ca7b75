// Damage made to index.db as a disk, a crash or a user with the sqlite3 shell makes it, for the
// tests of what the program does about it. Each works on a closed file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "db/conversation_store.hpp"
#include "db/index_db.hpp"
#include "db/testing/fixture.hpp"
#include "db/testing/sql_helpers.hpp"
#include "db/testing/temp_dir.hpp"

namespace nusk::testing {

inline constexpr std::int64_t PAGE_BYTES = 4096;  // SQLite's default page size

// Writes `count` conversations of a few messages each (Chinese, accented and emoji text among
// them) into a new index at `path` and closes it.
inline void fill_index(const std::filesystem::path& path, int count) {
  auto db = open_index_db(path);
  ASSERT_TRUE(db) << db.error();
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    auto p = conversation("c" + n, "claude",
                          {{"user", "question " + n + " 中文的问题 café 🙂 about trains"},
                           {"assistant", "answer " + n + " with enough words to fill pages " +
                                             std::string(200, 'x')}});
    ASSERT_TRUE(index_conversation(**db, p, "/v/c" + n + ".md", "h" + n));
  }
}

// The path of a new index of `count` conversations (as fill_index writes them) in `dir`, closed.
inline std::filesystem::path filled_index(const TempDir& dir, int count) {
  auto path = dir.path() / "index.db";
  fill_index(path, count);
  return path;
}

// The first page of the b-tree of `name` (a table or an index) in the closed file at `path`.
inline std::int64_t root_page(const std::filesystem::path& path, const std::string& name) {
  auto db = open_index_db(path);
  EXPECT_TRUE(db) << db.error();
  if (!db) return 0;
  auto page = query_value(**db, "SELECT rootpage FROM sqlite_master WHERE name = '" + name + "'");
  EXPECT_TRUE(page) << name;
  return page ? std::stoll(*page) : 0;
}

// Overwrites page `page` (from 1) of the file with 0xFF bytes, as a bad sector reads.
inline void overwrite_page(const std::filesystem::path& path, std::int64_t page) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp((page - 1) * PAGE_BYTES);
  const std::string garbage(PAGE_BYTES, '\xFF');
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  ASSERT_TRUE(file.good());
}

inline void truncate_to_half(const std::filesystem::path& path) {
  std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
}

// The file replaced by 8 KiB of (seeded) random bytes.
inline void random_bytes(const std::filesystem::path& path) {
  std::mt19937 random(67);
  std::string bytes(8192, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace nusk::testing
