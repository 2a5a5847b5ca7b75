#include "runtime/catalogue_cache.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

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

  const std::uint64_t first = cache.begin_change();
  const std::uint64_t during = cache.generation();
  EXPECT_EQ(cache.find("r", g0), nullptr);
  cache.keep("r", during, "bytes-1", record("one"));
  EXPECT_EQ(cache.find("r", during), nullptr);
  cache.end_change(cache.begin_change());            // a second change commits meanwhile
  const std::uint64_t between = cache.generation();  // the first change is still committing
  cache.keep("r", between, "bytes-1", record("one"));
  EXPECT_EQ(cache.find("r", between), nullptr);
  cache.end_change(first);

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

// A change touches a noted generation's keys when it ended after that generation was noted or
// still commits; one that ended before does not, nor one of other keys. Once too many keys have
// changed to tell, every generation before then counts as touched.
TEST(CatalogueCache, ChangesTouchOnlyTheirKeysAfterTheNotedGeneration) {
  CatalogueCache cache;
  const std::set<std::string> read = {"r", "r:idx"};
  cache.end_change(cache.begin_change({"r"}));
  const std::uint64_t g0 = cache.generation();
  EXPECT_FALSE(cache.touched_since(g0, read));
  const std::uint64_t open = cache.begin_change({"r:idx"});
  const std::uint64_t during = cache.generation();
  EXPECT_TRUE(cache.touched_since(g0, read));
  EXPECT_TRUE(cache.touched_since(during, read));  // its commit may land after `during`
  cache.end_change(open);
  EXPECT_TRUE(cache.touched_since(during, read));
  const std::uint64_t g1 = cache.generation();
  cache.end_change(cache.begin_change({"other", "更"}));
  EXPECT_FALSE(cache.touched_since(g1, read));
  EXPECT_TRUE(cache.touched_since(g1, {"更"}));
  for (int i = 0; i < 300; ++i) cache.end_change(cache.begin_change({"other"}));
  EXPECT_FALSE(cache.touched_since(g1, read));  // changes of one key, however many
  std::set<std::string> many;
  for (int i = 0; i < 70000; ++i) many.insert(std::to_string(i));
  cache.end_change(cache.begin_change(std::move(many)));
  EXPECT_TRUE(cache.touched_since(g1, read));
  EXPECT_FALSE(cache.touched_since(cache.generation(), read));
}

}  // namespace
}  // namespace drelm
