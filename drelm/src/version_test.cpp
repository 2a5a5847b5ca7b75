/*
 * Checks that the version text holds exactly two dots.
 */
#include "drelm/version.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

TEST(DrelmVersion, HasThreeParts) {
  std::string v = drelm::version();
  EXPECT_EQ(std::count(v.begin(), v.end(), '.'), 2);
}
