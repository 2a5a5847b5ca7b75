// The digest's graph over the application's state: damage that the digest's own work meets
// starts the graph's repair, as the Graph and Projects pages' does.
#include "digest/graph.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "drelm/db.hpp"
#include "kg/database.hpp"
#include "kg/recovery.hpp"
#include "state/states.hpp"

namespace nusk::digest {
namespace {

namespace fs = std::filesystem;

constexpr int PROJECTS = 10;

fs::path largest_table(const fs::path& data) {
  fs::path largest;
  for (const auto& e : fs::directory_iterator(data)) {
    if (e.path().extension() != ".sst") continue;
    if (largest.empty() || fs::file_size(e.path()) > fs::file_size(largest)) largest = e.path();
  }
  return largest;
}

// Projects in one table; many long summaries in a larger one of their own, where 4 KiB in the
// middle are then overwritten: the graph opens, and only reading the summaries meets the damage.
void make_damaged_graph(const std::string& path) {
  {
    auto db = kg_open(path);
    ASSERT_TRUE(db) << db.error();
    for (int i = 0; i < PROJECTS; ++i) {
      ASSERT_TRUE(kg_put_project(*db, "p" + std::to_string(i),
                                 "项目 é 🙂 " + std::to_string(i), "Lumière", {}));
    }
  }
  {
    auto db = kg_open(path);
    ASSERT_TRUE(db) << db.error();
    std::vector<drelm::DataValue> rows;
    for (int i = 0; i < 3000; ++i) {
      rows.push_back(drelm::DataValue::list(
          {kg_text("c" + std::to_string(i)), kg_text("Über 灯塔 " + std::string(200, 's')),
           kg_text("Lighthouse"), kg_text("design"), kg_text("[]"), kg_text("[]"), kg_text("[]")}));
    }
    ASSERT_TRUE(db->mutate(
        "?[conv_id, summary, project_hint, phase, key_decisions, key_topics, embedding] <- $rows "
        ":put kg_summary { conv_id => summary, project_hint, phase, key_decisions, key_topics, "
        "embedding }",
        {{"rows", drelm::DataValue::list(std::move(rows))}}));
  }
  { ASSERT_TRUE(kg_open(path)); }  // the summaries' log becomes a table of its own
  const fs::path table = largest_table(fs::path(path) / "data");
  ASSERT_FALSE(table.empty());
  std::mt19937 gen(7);
  std::string bytes(4096, '\0');
  for (char& c : bytes) c = static_cast<char>(gen() & 0xff);
  std::fstream f(table, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(fs::file_size(table) / 2));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(DigestGraph, DamageTheDigestMeetsStartsTheGraphsRepair) {
  std::string pattern = (fs::temp_directory_path() / "digest-graph-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  const fs::path root = pattern;
  const std::string path = (root / "kg.db").string();
  make_damaged_graph(path);
  if (HasFatalFailure()) return;

  auto state = std::make_shared<KgState>();
  state->reopen = [path]() -> std::expected<std::shared_ptr<KgDatabase>, std::string> {
    auto opened = kg_open(path);
    if (!opened) return std::unexpected(opened.error());
    return std::make_shared<KgDatabase>(std::move(*opened));
  };
  std::atomic<int> repairs{0};
  state->repair =
      [&,
       path](const std::string& cause) -> std::expected<std::shared_ptr<KgDatabase>, std::string> {
    ++repairs;
    auto recovered = kg_recover(path, cause);
    if (!recovered) return std::unexpected(recovered.error());
    return std::make_shared<KgDatabase>(std::move(recovered->first));
  };
  auto source = kg_state_source(state);
  {
    // Under a lease (the state's mutex held), as the idle summariser reads.
    auto lease = source->locked();
    ASSERT_TRUE(lease);
    auto summaries = lease->graph->summaries();
    ASSERT_FALSE(summaries);
    EXPECT_NE(summaries.error().find("rocksdb::kCorruption"), std::string::npos)
        << summaries.error();
  }
  // The bound only turns a hang into a failure.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((repairs == 0 || state->repairing) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(repairs, 1);
  auto graph = kg_state_handle(*source);
  ASSERT_TRUE(graph) << graph.error();
  auto projects = (*graph)->projects();
  ASSERT_TRUE(projects) << projects.error();
  EXPECT_EQ(projects->size(), static_cast<std::size_t>(PROJECTS));
  int kept = 0;
  for (const auto& e : fs::directory_iterator(root)) {
    kept += e.path().filename().string().starts_with("kg.db.broken-");
  }
  EXPECT_EQ(kept, 1);
  graph->reset();
  **state->kg.lock() = std::nullopt;
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace nusk::digest
