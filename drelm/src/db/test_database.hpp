// Test helpers of the database's own tests: a database over a test store of either engine with
// the instance that runs scripts on it, and a script's answer in a compact form.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "data/json.hpp"
#include "db/database.hpp"
#include "drelm/db.hpp"
#include "runtime/test_support.hpp"

namespace drelm::test {

// A new database in `dir` on RocksDB (`rocks`) or in memory; its internals stay at hand.
struct TestDatabase {
  TestDatabase(bool rocks, const std::filesystem::path& dir)
      : db(opened(rocks, dir)),
        instance(rocks ? DatabaseInstance::Kind::RocksDb : DatabaseInstance::Kind::Mem, db) {}

  std::shared_ptr<Database> db;
  DatabaseInstance instance;

 private:
  static std::shared_ptr<Database> opened(bool rocks, const std::filesystem::path& dir) {
    auto db = std::make_shared<Database>(test_storage(rocks, dir), rocks);
    db->initialize();
    return db;
  }
};

// The answer as compact JSON: {"headers": [...], "rows": [...]} or {"error": code or message}.
inline std::string outcome(const std::expected<NamedRows, ErrorReport>& result) {
  if (!result) {
    const auto code = result.error().code();
    return nlohmann::json{{"error", code && !code->empty() ? *code : result.error().message()}}
        .dump();
  }
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& row : result->rows) {
    nlohmann::json cells = nlohmann::json::array();
    for (const auto& v : row) cells.push_back(data_value_to_json(v));
    rows.push_back(cells);
  }
  return nlohmann::json{{"headers", result->headers}, {"rows", rows}}.dump();
}

}  // namespace drelm::test
