// The in-memory engine's own behaviour: its lock between transactions, and scans that stay
// sound while their writer changes the store under them.
#include "storage/mem.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace drelm {
namespace {

std::vector<std::string> keys_of(KvSequence& seq) {
  std::vector<std::string> out;
  while (auto item = seq.next()) out.push_back(item->first);
  return out;
}

TEST(MemLock, ReadersShareAndWritersExclude) {
  MemStorageEngine engine;
  {
    auto outer = engine.transact(false);
    bool inner_done = false;
    std::thread([&] {
      auto inner = engine.transact(false);  // would wait forever if readers excluded each other
      inner_done = true;
    }).join();
    EXPECT_TRUE(inner_done);
  }

  std::optional<std::string> seen_a, seen_b;
  auto writer = engine.transact(true);
  std::thread reader([&] {
    auto tx = engine.transact(false);  // waits for the writer to go
    seen_a = tx->get("a", false);
    seen_b = tx->get("b", false);
  });
  writer->put("a", "1");
  writer->commit();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // room for a broken lock to show
  writer->put("b", "2");
  writer->commit();
  writer.reset();
  reader.join();
  EXPECT_EQ(seen_a, "1");
  EXPECT_EQ(seen_b, "2");
}

TEST(MemScan, StaysSoundWhenItsWriterChangesTheStore) {
  MemStorageEngine engine;
  {
    auto tx = engine.transact(true);
    for (const char* k : {"a", "b", "c", "d", "e"}) tx->put(k, "");
    tx->commit();
  }
  auto tx = engine.transact(true);
  tx->put("bb", "");
  auto seq = tx->range_scan("a", "z");
  ASSERT_EQ(seq->next()->first, "a");
  ASSERT_EQ(seq->next()->first, "b");
  tx->del_range_from_persisted("b", "d");  // erases the delta entry the cursor stands on
  tx->put("cc", "");
  EXPECT_EQ(keys_of(*seq), (std::vector<std::string>{"cc", "d", "e"}));
}

}  // namespace
}  // namespace drelm
