#include "vault/stale_files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace nusk {
namespace {

TEST(StaleFiles, TemporaryNamesOfTheWritersOnly) {
  for (const char* name : {".chat.md.tmp-1a2b3c4d", ".image-0f.part", "..image-0f.part.tmp-00ff00ff",
                           ".token.tmp-abcdef12"}) {
    EXPECT_TRUE(is_temporary_file_name(name)) << name;
  }
  for (const char* name : {"chat.md", "chat.tmp-1.md", ".obsidian", ".image-notes.md", "x.part"}) {
    EXPECT_FALSE(is_temporary_file_name(name)) << name;
  }
}

TEST(StaleFiles, RemovesLeftoversInPlatformAndAssetFoldersAndNothingElse) {
  const auto vault = std::filesystem::path(std::getenv("HOME")) / "stale" / "vault";
  std::filesystem::remove_all(vault);
  std::filesystem::create_directories(vault / "claude" / "assets");
  auto touch = [](const std::filesystem::path& p) { std::ofstream(p) << "x"; };
  touch(vault / "claude" / ".a.md.tmp-00000000");
  touch(vault / "claude" / "a.md");
  touch(vault / "claude" / "assets" / ".image-1.part");
  touch(vault / "claude" / "assets" / "1.png");
  touch(vault / ".top.tmp-00000000");  // not a platform folder
  EXPECT_EQ(remove_stale_temporary_files(vault), 2u);
  EXPECT_TRUE(std::filesystem::exists(vault / "claude" / "a.md"));
  EXPECT_TRUE(std::filesystem::exists(vault / "claude" / "assets" / "1.png"));
  EXPECT_TRUE(std::filesystem::exists(vault / ".top.tmp-00000000"));
  EXPECT_FALSE(std::filesystem::exists(vault / "claude" / ".a.md.tmp-00000000"));
}

}  // namespace
}  // namespace nusk
