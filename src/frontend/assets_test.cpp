#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "frontend/assets.hpp"

namespace nusk::frontend {
namespace {

TEST(EmbeddedAssets, HoldEveryPageByteForByteWithItsType) {
  struct Case {
    const char* path;
    const char* mime;
  } cases[] = {{"index.html", "text/html"},
               {"bridge-check.js", "text/javascript"},
               {"style.css", "text/css"}};
  for (const auto& c : cases) {
    auto asset = find_asset(c.path);
    ASSERT_TRUE(asset) << c.path;
    EXPECT_EQ(asset->mime, c.mime);
    std::ifstream file(std::string(NUSK_PAGES_DIR) + "/" + c.path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    EXPECT_EQ(asset->bytes, bytes.str()) << c.path;
  }
  EXPECT_FALSE(find_asset("missing.html"));
  EXPECT_FALSE(find_asset("/index.html"));
}

}  // namespace
}  // namespace nusk::frontend
