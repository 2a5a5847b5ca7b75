#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/test_home.hpp"
#include "common/walk.hpp"

namespace nusk {
namespace {

namespace fs = std::filesystem;

class Walk : public testing::TempHomeFolder {
 protected:
  // Each entry's path below the home folder, "/" after a folder, "@" after a link.
  std::vector<std::string> walk(FolderLinks links, WalkErrors errors = WalkErrors::Skip,
                                std::string* failure = nullptr) {
    std::vector<std::string> seen;
    auto done = walk_tree(home() / "root", links, errors, [&](const WalkEntry& e) {
      seen.push_back(e.path.lexically_relative(home() / "root").string() +
                     (e.is_directory ? "/" : "") + (e.is_symlink ? "@" : ""));
      return true;
    });
    if (!done && failure) *failure = done.error();
    return seen;
  }
  // Where a folder's name sorts in a listing is the file system's affair: the positions of
  // the entries that must come in order.
  static std::size_t at(const std::vector<std::string>& seen, const std::string& entry) {
    return static_cast<std::size_t>(std::find(seen.begin(), seen.end(), entry) - seen.begin());
  }
};

TEST_F(Walk, AFolderComesBeforeItsEntriesAndALinkCycleIsEnteredOnce) {
  fs::create_directories(home() / "root" / "a" / "b");
  put(home() / "root" / "a" / "b" / "deep.md", "x");
  put(home() / "root" / "top.md", "x");
  fs::create_directory_symlink(home() / "root", home() / "root" / "a" / "loop");

  auto plain = walk(FolderLinks::NotFollowed);
  EXPECT_EQ(plain.size(), 5u);
  EXPECT_LT(at(plain, "a/"), at(plain, "a/b/"));
  EXPECT_LT(at(plain, "a/b/"), at(plain, "a/b/deep.md"));
  EXPECT_LT(at(plain, "a/"), at(plain, "a/loop@"));  // met, not entered
  EXPECT_LT(at(plain, "top.md"), plain.size());

  // Followed, the link leads back to the root, which was entered already: the walk meets it
  // once as a folder and ends.
  auto followed = walk(FolderLinks::Followed);
  EXPECT_EQ(followed.size(), 5u);
  EXPECT_LT(at(followed, "a/loop/@"), followed.size());
}

TEST_F(Walk, AFolderThatCannotBeListedIsSkippedOrStopsTheWalk) {
  if (::geteuid() == 0) GTEST_SKIP() << "root lists every folder";
  fs::create_directories(home() / "root" / "closed");
  put(home() / "root" / "closed" / "hidden.md", "x");
  fs::permissions(home() / "root" / "closed", fs::perms::none);
  EXPECT_EQ(walk(FolderLinks::NotFollowed), std::vector<std::string>{"closed/"});
  std::string failure;
  walk(FolderLinks::NotFollowed, WalkErrors::Stop, &failure);
  EXPECT_EQ(failure, (home() / "root" / "closed").string() + ": Permission denied");
  fs::permissions(home() / "root" / "closed", fs::perms::owner_all);

  std::string missing;
  fs::remove_all(home() / "root");
  EXPECT_TRUE(walk(FolderLinks::Followed).empty());
  walk(FolderLinks::Followed, WalkErrors::Stop, &missing);
  EXPECT_EQ(missing, (home() / "root").string() + ": No such file or directory");
}

}  // namespace
}  // namespace nusk
