// A fresh index in a temporary folder, and payload builders, for the store's tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/index_db.hpp"
#include "db/testing/sql_helpers.hpp"
#include "db/testing/temp_dir.hpp"
#include "records/ingest.hpp"

namespace nusk::testing {

// The index at `path`, opened; null (the test failed) when it does not open.
inline std::shared_ptr<IndexDb> open_ok(const std::filesystem::path& path) {
  auto db = open_index_db(path);
  EXPECT_TRUE(db) << (db ? "" : db.error());
  return db ? *db : nullptr;
}

class IndexFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_index_db(dir_.path() / "index.db");
    ASSERT_TRUE(opened) << opened.error();
    db_ = *opened;
  }

  IndexDb& db() { return *db_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::shared_ptr<IndexDb> db_;
};

// A payload whose messages alternate the given roles; content "<role> <n> <words>".
inline IngestPayload conversation(const std::string& id, const std::string& platform,
                                  const std::vector<std::pair<std::string, std::string>>& msgs) {
  IngestPayload p;
  p.conversation_id = id;
  p.platform = platform;
  p.title = "Title " + id;
  for (const auto& [role, content] : msgs) {
    Message m;
    m.role = role;
    m.content = content;
    p.messages.push_back(std::move(m));
  }
  return p;
}

}  // namespace nusk::testing
