#include "runtime/index_choice.hpp"

#include <gtest/gtest.h>

namespace drelm {
namespace {

constexpr auto B = ColumnUse::Bound;
constexpr auto W = ColumnUse::Wanted;
constexpr auto D = ColumnUse::Discarded;

RelationHandle base_with(std::vector<std::pair<std::string, std::vector<std::uint64_t>>> idx) {
  RelationHandle h;
  h.name = "r";
  h.metadata.keys = {ColumnDef{"a", {}, nullptr}, ColumnDef{"b", {}, nullptr}};
  h.metadata.non_keys = {ColumnDef{"c", {}, nullptr}};
  for (auto& [name, map] : idx) {
    RelationHandle rel;
    rel.name = "r:" + name;
    h.indices[name] = PlainIndexEntry{rel, map};
  }
  return h;
}

TEST(IndexChoice, Table) {
  struct Case {
    std::vector<std::pair<std::string, std::vector<std::uint64_t>>> indices;
    std::vector<ColumnUse> uses;
    bool validity;
    std::string want;  // index relation name, "" for none
    bool needs_base;
  };
  const Case cases[] = {
      {{}, {W, B, B}, false, "", false},
      {{{"x", {1, 0}}}, {B, B, W}, false, "", false},  // first column bound: base order serves
      {{{"x", {2, 0}}, {"y", {1, 0}}}, {W, B, B}, false, "r:x", true},
      {{{"x", {1, 2, 0}}}, {W, B, B}, false, "r:x", false},
      {{{"x", {1, 0}}}, {W, B, D}, false, "r:x", false},
      {{{"x", {2, 0}}}, {W, W, W}, false, "", false},  // nothing leads with a bound column
      // A read at a validity never takes an index, even one that ends in the last key b.
      {{{"x", {2, 0}}, {"y", {2, 1}}}, {W, B, B}, true, "", false},
      {{{"x", {2, 0}}}, {W, B, B}, true, "", false},
  };
  for (const Case& c : cases) {
    auto got = choose_index_for_scan(base_with(c.indices), c.uses, c.validity);
    EXPECT_EQ(got ? got->index.name : "", c.want);
    if (got) {
      EXPECT_EQ(got->needs_base_row, c.needs_base);
    }
  }
}

}  // namespace
}  // namespace drelm
