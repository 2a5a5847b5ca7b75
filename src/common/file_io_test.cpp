#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "common/file_io.hpp"
#include "common/test_home.hpp"

namespace nusk {
namespace {

class FileIo : public testing::TempHomeFolder {};

TEST_F(FileIo, AtomicWriteReplacesWholeAndCleansUpOnFailure) {
  auto path = home() / "f.txt";
  put(path, "old");
  ASSERT_TRUE(write_file_atomic(path, "new text", 0600));
  EXPECT_EQ(slurp(path), "new text");
  EXPECT_EQ(mode_of(path), 0600u);

  // Renaming over a folder fails: the folder stays and no temporary file is left.
  std::filesystem::create_directory(home() / "dir");
  EXPECT_FALSE(write_file_atomic(home() / "dir", "x", 0600));
  EXPECT_EQ(tree(home()), (std::set<std::string>{"dir", "f.txt"}));

  EXPECT_EQ(write_file_atomic(home() / "missing" / "f", "x", 0600).error(),
            "No such file or directory");
  EXPECT_EQ(read_file_bytes(home() / "nope").error(), "No such file or directory");
}

// A hard link made to a private file keeps its inode when the file is replaced: the replacing
// write empties that old content, so the link no longer shows the old secret.
TEST_F(FileIo, ReplacingAPrivateFileEmptiesWhatAnotherNameStillHolds) {
  const auto secrets = home() / "secrets.json", kept = home() / "kept";
  ASSERT_TRUE(write_private_file_atomic(secrets, "old key", 0600));
  std::filesystem::create_hard_link(secrets, kept);
  ASSERT_TRUE(write_private_file_atomic(secrets, "new key", 0600));
  EXPECT_EQ(slurp(secrets), "new key");
  EXPECT_EQ(slurp(kept), "");
  EXPECT_EQ(mode_of(secrets), 0600u);
  // Without another name nothing else changes.
  ASSERT_TRUE(write_private_file_atomic(secrets, "third", 0600));
  EXPECT_EQ(slurp(secrets), "third");
}

}  // namespace
}  // namespace nusk

namespace nusk {
namespace {

TEST_F(FileIo, AStagedFileAppearsOnlyWhenCommitted) {
  const auto path = home() / "staged.txt";
  {
    auto dropped = StagedFile::write(path, "never", 0644);
    ASSERT_TRUE(dropped) << dropped.error();
    EXPECT_EQ(tree(home()).size(), 1u);  // only the temporary file, under a name of ours
    EXPECT_TRUE(is_temporary_file_name(*tree(home()).begin()));
  }
  EXPECT_EQ(tree(home()), std::set<std::string>{});
  auto kept = StagedFile::write(path, "kept", 0644);
  ASSERT_TRUE(kept) << kept.error();
  ASSERT_TRUE(kept->commit());
  EXPECT_EQ(slurp(path), "kept");
  EXPECT_EQ(tree(home()), std::set<std::string>{"staged.txt"});
}

}  // namespace
}  // namespace nusk

namespace nusk {
namespace {

TEST_F(FileIo, ACopyIsWholeKeepsTheSourceTimeAndRefusesALink) {
  namespace fs = std::filesystem;
  const auto source = home() / "source.md";
  const auto target = home() / "target.md";
  put(source, "fresh bytes");
  put(target, "an older, longer text");
  const auto when = fs::file_time_type(std::chrono::seconds(1'600'000'000)) +
                    std::chrono::nanoseconds(123'456'789);
  fs::last_write_time(source, when);
  ASSERT_TRUE(copy_file_atomic(source, target, 0644, false));
  EXPECT_EQ(slurp(target), "fresh bytes");
  EXPECT_EQ(fs::last_write_time(target), when);
  EXPECT_EQ(mode_of(target), 0644u);

  fs::create_symlink(source, home() / "link.md");
  EXPECT_EQ(copy_file_atomic(home() / "link.md", target, 0644, true).error(),
            "Too many levels of symbolic links");
  EXPECT_EQ(copy_file_atomic(home() / "none.md", target, 0644, true).error(),
            "No such file or directory");
  // Nothing but the three files: no temporary file stays behind a failure.
  EXPECT_EQ(tree(home()), (std::set<std::string>{"link.md", "source.md", "target.md"}));
  EXPECT_EQ(slurp(target), "fresh bytes");
}

}  // namespace
}  // namespace nusk
