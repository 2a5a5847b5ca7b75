#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "frontend/assets.hpp"

namespace nusk::frontend {
namespace {

namespace fs = std::filesystem;

// Every file of the built front end comes back byte for byte from its compressed form, under
// its path with a leading "/"; nothing else is found.
TEST(EmbeddedAssets, HoldEveryBuiltFileCompressedAndGiveItBackWhole) {
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(NUSK_WEB_DIST)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string path = "/" + fs::relative(entry.path(), NUSK_WEB_DIST).generic_string();
    std::ifstream file(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    auto asset = read_asset(path);
    ASSERT_TRUE(asset) << path;
    EXPECT_EQ(*asset, bytes.str()) << path;
    EXPECT_LE(find_entry(path)->compressed.size(), bytes.str().size() + 16) << path;
  }
  EXPECT_EQ(files, embedded_assets().files.size());
  EXPECT_EQ(find_entry("/index.html")->mime, "text/html");
  EXPECT_FALSE(read_asset("index.html"));
  EXPECT_FALSE(read_asset("/missing.html"));
  EXPECT_EQ(hash_sources("/index.html").size(), embedded_assets().global_hashes.size());
  EXPECT_TRUE(hash_sources("/missing.html").empty());
}

}  // namespace
}  // namespace nusk::frontend
