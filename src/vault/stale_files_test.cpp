/*
 * Exercises the removal of leftover temporary files on real folders under a home folder. The first
 * test settles which names count as temporary; the two others build a vault, sweep it and compare
 * both the returned count and what is left on disk, so a sweep that takes too much or too little
 * fails either way.
 */
#include "vault/stale_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/test_home.hpp"

namespace nusk {
namespace {

// The name the tests treat as the writer's: the prefix, then 32 lowercase hex digits with nothing
// after them. The near misses in the first test each break one part of that, with an extension,
// capital letters or only 16 digits.
constexpr const char* OURS = "..nusk-tmp-0123456789abcdef0123456789abcdef";

TEST(StaleFiles, TemporaryNamesOnlyTheWriterCanMake) {
  EXPECT_TRUE(is_temporary_file_name(OURS));
  // Names that an accepted image or conversation file may have, however temporary they look.
  for (const char* name : {"chat.md", ".a.tmp-b.png", ".image-x.part", ".chat.md.tmp-1a2b3c4d",
                           ".token.tmp-abcdef12", "..nusk-tmp-0123456789abcdef0123456789abcdef.md",
                           "..nusk-tmp-0123456789ABCDEF0123456789abcdef",
                           "..nusk-tmp-0123456789abcdef", ".obsidian"}) {
    EXPECT_FALSE(is_temporary_file_name(name)) << name;
  }
}

TEST(StaleFiles, WritesLeaveNoneAndOnlyTheirsAreRemoved) {
  // This test works in a fixed folder below HOME, so whatever an earlier run left there is cleared
  // first; otherwise the counts and the exact listing at the end would not hold.
  const auto vault = std::filesystem::path(std::getenv("HOME")) / "stale" / "vault";
  std::filesystem::remove_all(vault);
  std::filesystem::create_directories(vault / "claude" / "assets");
  auto touch = [](const std::filesystem::path& p) { std::ofstream(p) << "x"; };
  // A temporary file left behind by this write would be swept further down and make the second
  // count 3 instead of 2.
  ASSERT_TRUE(write_file_atomic(vault / "claude" / "a.md", "text", 0644));
  touch(vault / "claude" / OURS);
  touch(vault / "claude" / "assets" / OURS);
  touch(vault / "claude" / "assets" / ".a.tmp-b.png");  // accepted images
  touch(vault / "claude" / "assets" / ".image-x.part");
  touch(vault / OURS);  // not a platform folder
  // Beside the process's own writers: only what is older than its start goes.
  const auto old_one = vault / "claude" / "..nusk-tmp-ffffffffffffffffffffffffffffffff";
  ASSERT_TRUE(is_temporary_file_name(old_one.filename().string()));
  touch(old_one);
  // utimensat takes the access time first and the modification time second; only the second
  // matters to the sweep. Both are 1,000,000,000 seconds after the epoch, in 2001.
  const struct timespec long_ago[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old_one.c_str(), long_ago, 0), 0);
  // The limit is 1.5e18 ns, in 2017: the file dated 2001 is older and goes, while the files just
  // created stay. The LL suffix makes the product 64 bits wide on every platform.
  EXPECT_EQ(remove_stale_temporary_files(vault, 1'500'000'000LL * 1'000'000'000), 1u);
  EXPECT_FALSE(std::filesystem::exists(old_one));
  // With the default limit age no longer matters, so the copies in claude and in its assets folder
  // go. The one directly in the vault is not counted, since the sweep starts one level down.
  EXPECT_EQ(remove_stale_temporary_files(vault), 2u);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(vault)) {
    left.push_back(std::filesystem::relative(entry.path(), vault).string());
  }
  // Directory iteration has no fixed order, so the paths are sorted before the comparison. The
  // listing holds folders as well as files.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{std::string(OURS), "claude", "claude/a.md",
                                            "claude/assets", "claude/assets/.a.tmp-b.png",
                                            "claude/assets/.image-x.part"}));
}

// The sweep never enters a link: a platform folder or an assets folder that leads elsewhere (a
// folder of the user's, the data folder) keeps every file there, our temporary names too.
class StaleFilesLinks : public testing::TempHomeFolder {};

TEST_F(StaleFilesLinks, NoFolderReachedThroughALinkIsSwept) {
  namespace fs = std::filesystem;
  const fs::path vault = home() / "vault";
  const fs::path outside = home() / "外 café 🎉";
  // Each pair holds a label for failure messages and the place where the link is made.
  const std::pair<const char*, fs::path> links[] = {
      {"a platform folder -> outside", vault / "chatgpt"},
      {"assets -> outside", vault / "claude" / "assets"},
      {"a platform folder -> the home folder", vault / "gemini"},
  };
  // claude is the one real platform folder, and it must exist before the assets link can be made
  // inside it.
  fs::create_directories(vault / "claude");
  fs::create_directories(outside);
  std::ofstream(outside / OURS) << "the user's";
  std::ofstream(home() / OURS) << "the user's";
  fs::create_directory_symlink(outside, links[0].second);
  fs::create_directory_symlink(outside, links[1].second);
  fs::create_directory_symlink(home(), links[2].second);
  std::ofstream(vault / "claude" / OURS) << "ours";
  // Following the links would give 3: ours, the one in the outside folder and the one in the home
  // folder.
  EXPECT_EQ(remove_stale_temporary_files(vault), 1u);
  EXPECT_FALSE(fs::exists(vault / "claude" / OURS));
  for (const auto& [layout, link] : links) {
    // is_symlink looks at the link itself, so this shows that the sweep did not remove the links
    // either.
    EXPECT_TRUE(fs::is_symlink(link)) << layout;
  }
  EXPECT_TRUE(fs::exists(outside / OURS));
  EXPECT_TRUE(fs::exists(home() / OURS));
}

}  // namespace
}  // namespace nusk
