/*
 * Exercises OpenedPath on real files: what it reports and reads after names have changed, how it
 * tells folders, links, FIFOs, devices and kernel files apart, and how entries are made and
 * removed through a folder's descriptor. Each test starts from the same tree, where sub/file.txt
 * holds the five bytes "first", and adds its own links and files. The sizes, entry counts and
 * error texts expected below follow from that tree, so changing the fixture changes them too.
 */
#include "common/opened_path.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/uuid.hpp"

namespace nusk {
namespace {

namespace fs = std::filesystem;

class OpenedPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random name for each test, so tests running at the same time never share a tree.
    dir_ = fs::temp_directory_path() / ("nusk-opened-" + uuid_v4());
    fs::create_directories(dir_ / "sub");
    std::ofstream(dir_ / "sub" / "file.txt") << "first";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(OpenedPathTest, JudgesAndReadsWhatWasOpened) {
  fs::create_symlink(dir_ / "sub", dir_ / "link");
  // The kernel resolves "link" to sub first, so ".." is sub's parent, and the path ends at
  // sub/file.txt.
  auto opened = OpenedPath::open(dir_ / "link" / ".." / "sub" / "file.txt");
  ASSERT_TRUE(opened) << opened.error();
  // Canonical on the expected side as well, since the temporary folder may itself lie behind a
  // link.
  EXPECT_EQ(opened->real_path(), fs::canonical(dir_ / "sub" / "file.txt"));
  EXPECT_TRUE(opened->is_regular_file());
  EXPECT_EQ(opened->size(), 5u);
  EXPECT_TRUE(opened->is_same_file_as(dir_ / "link" / "file.txt"));

  // The name now leads elsewhere; the descriptor still reads the file it opened.
  fs::rename(dir_ / "sub" / "file.txt", dir_ / "moved.txt");
  // The first file lives on as moved.txt, so its inode cannot be reused and this one is certain to
  // be a different file.
  std::ofstream(dir_ / "sub" / "file.txt") << "second";
  EXPECT_EQ(opened->read_all(100).value(), "first");
  EXPECT_EQ(opened->read_head(3).value(), "fir");
  // Five bytes against a limit of four: read_all fails, where read_head would cut the text short.
  EXPECT_EQ(opened->read_all(4).error(), "file is larger than 4 bytes");
  EXPECT_FALSE(opened->is_same_file_as(dir_ / "sub" / "file.txt"));

  EXPECT_EQ(OpenedPath::open(dir_ / "missing").error(), "No such file or directory");
  EXPECT_EQ(OpenedPath::open("").error(), "No such file or directory");
}

TEST_F(OpenedPathTest, FoldersAndSpecialFiles) {
  fs::create_symlink(dir_ / "sub", dir_ / "sub" / "loop");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  auto folder = OpenedPath::open(dir_);
  ASSERT_TRUE(folder) << folder.error();
  ASSERT_TRUE(folder->is_directory());
  auto entries = folder->list();
  ASSERT_TRUE(entries) << entries.error();
  // "sub" and "fifo"; what lies inside sub is not counted.
  EXPECT_EQ(entries->size(), 2u);

  auto sub = folder->open_entry("sub");
  ASSERT_TRUE(sub);
  auto listed = sub->list().value();
  // The listing comes in the system's order, so it is sorted before entries are checked by index.
  std::sort(listed.begin(), listed.end(), [](auto& a, auto& b) { return a.name < b.name; });
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "file.txt");
  EXPECT_TRUE(listed[0].is_regular_file);
  EXPECT_EQ(listed[0].size, 5u);
  EXPECT_EQ(listed[1].name, "loop");
  EXPECT_FALSE(listed[1].is_directory);  // a link to a folder is not a folder here
  EXPECT_FALSE(sub->open_entry("loop")->is_directory());
  EXPECT_TRUE(sub->open_entry("loop", true)->is_directory());
  EXPECT_FALSE(sub->open_entry("..").has_value());

  // A FIFO opens without blocking and is neither read nor listed as a file.
  auto fifo = OpenedPath::open(dir_ / "fifo");
  ASSERT_TRUE(fifo) << fifo.error();
  EXPECT_FALSE(fifo->is_regular_file());
  EXPECT_FALSE(fifo->read_all(10).has_value());
  EXPECT_FALSE(folder->read_all(10).has_value());

  // Kernel files and devices are no regular files, whatever their status says, and never read.
  for (const char* special : {"/proc/self/pagemap", "/proc/self/status", "/dev/zero"}) {
    auto opened = OpenedPath::open(special);
    ASSERT_TRUE(opened) << special;
    EXPECT_FALSE(opened->is_regular_file()) << special;
    // The text proves that the kind of file was refused, not its length: /dev/zero has no end, and
    // a size limit gives another message.
    EXPECT_EQ(opened->read_all(1 << 20).error(), "not a regular file") << special;
    EXPECT_EQ(opened->read_head(10).error(), "not a regular file") << special;
  }
  EXPECT_EQ(folder->read_head(10).error(), "Is a directory");
}

TEST_F(OpenedPathTest, FoldersAreMadeAndEntriesRemovedWithoutFollowingALink) {
  auto folder = OpenedPath::open(dir_).value();
  fs::create_directory_symlink(dir_ / "sub", dir_ / "link");
  EXPECT_EQ(folder.make_folder_entry("link", 0755).error(), "Too many levels of symbolic links");
  EXPECT_EQ(folder.open_entry("sub")->make_folder_entry("file.txt", 0755).error(),
            "Not a directory");
  auto made = folder.make_folder_entry("new", 0700);
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(made->is_directory());
  EXPECT_TRUE(folder.make_folder_entry("new", 0700));  // there already

  // A name with a slash would reach below this folder. The later check that file.txt exists covers
  // this call too.
  EXPECT_FALSE(folder.remove_entry("sub/file.txt"));
  ASSERT_TRUE(folder.remove_entry("link"));  // the link goes, not what it leads to
  EXPECT_TRUE(fs::exists(dir_ / "sub" / "file.txt"));
  EXPECT_FALSE(folder.remove_entry("new"));  // a folder is never removed
  fs::create_hard_link(dir_ / "sub" / "file.txt", dir_ / "twin");
  EXPECT_EQ(OpenedPath::open(dir_ / "twin")->link_count(), 2u);
}

}  // namespace
}  // namespace nusk
