#include "runtime/catalogue_cache.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace drelm {
namespace {

std::shared_ptr<const RelationHandle> record(const char* description) {
  RelationHandle h;
  h.name = "r";
  h.description = description;
  return std::make_shared<const RelationHandle>(std::move(h));
}

// Records are handed out by name only at the settled generation they were kept at; a change
// window, even two overlapping ones, hands out nothing and keeps nothing; bytes match across
// generations.
TEST(CatalogueCache, GenerationsDecideWhatIsHandedOut) {
  CatalogueCache cache;
  const std::uint64_t g0 = cache.generation();
  cache.keep("r", g0, "bytes-0", record("zero"));
  ASSERT_NE(cache.find("r", g0), nullptr);
  EXPECT_EQ(cache.find("r", g0)->description, "zero");
  EXPECT_EQ(cache.find("other", g0), nullptr);

  cache.begin_change();
  const std::uint64_t during = cache.generation();
  EXPECT_EQ(cache.find("r", g0), nullptr);
  cache.keep("r", during, "bytes-1", record("one"));
  EXPECT_EQ(cache.find("r", during), nullptr);
  cache.begin_change();  // a second change commits meanwhile
  cache.end_change();
  const std::uint64_t between = cache.generation();  // the second change is still committing
  cache.keep("r", between, "bytes-1", record("one"));
  EXPECT_EQ(cache.find("r", between), nullptr);
  cache.end_change();

  const std::uint64_t g1 = cache.generation();
  EXPECT_EQ(cache.find("r", g1), nullptr);          // kept at g0 only
  cache.keep("r", g0, "bytes-1", record("stale"));  // read by a transaction of before the change
  EXPECT_EQ(cache.find("r", g1), nullptr);
  ASSERT_NE(cache.find_bytes("r", "bytes-0"), nullptr);
  EXPECT_EQ(cache.find_bytes("r", "bytes-0")->description, "zero");
  EXPECT_EQ(cache.find_bytes("r", "bytes-1"), nullptr);
  cache.keep("r", g1, "bytes-1", record("one"));
  EXPECT_EQ(cache.find("r", g1)->description, "one");
}

}  // namespace
}  // namespace drelm
