// The extension's archive on a fixture folder, read back from its central directory: the entry
// names in order, their methods, fixed times and modes, and the same bytes on a second packing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/test_home.hpp"
#include "config/data_dirs.hpp"
#include "config/paths.hpp"
#include "server/commands.hpp"
#include "server/extension_package.hpp"
#include "state/testing.hpp"

namespace nusk {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

struct Entry {
  std::string name;
  unsigned method = 0, time = 0, date = 0, mode = 0, extra = 0;
  std::uint32_t size = 0;
};

unsigned u16(const std::string& b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}
std::uint32_t u32(const std::string& b, std::size_t at) {
  return u16(b, at) | static_cast<std::uint32_t>(u16(b, at + 2)) << 16;
}

// The entries of the central directory of an archive without a comment.
std::vector<Entry> central_directory(const std::string& bytes) {
  std::vector<Entry> out;
  if (bytes.size() < 22 || u32(bytes, bytes.size() - 22) != 0x06054b50) return out;
  const std::size_t count = u16(bytes, bytes.size() - 12);
  std::size_t at = u32(bytes, bytes.size() - 6);
  for (std::size_t i = 0; i < count && at + 46 <= bytes.size(); ++i) {
    if (u32(bytes, at) != 0x02014b50) break;
    Entry e;
    e.method = u16(bytes, at + 10);
    e.time = u16(bytes, at + 12);
    e.date = u16(bytes, at + 14);
    e.size = u32(bytes, at + 24);
    const std::size_t name = u16(bytes, at + 28), extra = u16(bytes, at + 30),
                      comment = u16(bytes, at + 32);
    e.mode = u32(bytes, at + 38) >> 16;
    e.extra = static_cast<unsigned>(extra);
    e.name = bytes.substr(at + 46, name);
    out.push_back(e);
    at += 46 + name + extra + comment;
  }
  return out;
}

class ExtensionPackage : public testing::TempHomeFolder {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ensure_data_dirs());
    fs::create_directories(extension() / "icons");
    fs::create_directories(extension() / "empty");
    put(extension() / "manifest.json", R"({"name":"Nusk"})");
    put(extension() / "icons" / "icon48.png", std::string(300, 'p'));
  }
  void TearDown() override { server::set_extension_folder(std::nullopt); }
  fs::path extension() const { return home() / "extension"; }
  fs::path archive() const { return data() / "nusk-extension.zip"; }
  static std::size_t at(const std::vector<Entry>& entries, const std::string& name) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].name == name) return i;
    }
    return entries.size();
  }
};

TEST_F(ExtensionPackage, EveryFileAndFolderIsPackedWithFixedTimesAndModesTheSameEachTime) {
  server::set_extension_folder(extension());
  testing::Harness h{server_commands()};
  auto answer = h.call("cmd_extension_zip", json::object());
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(json::parse(answer.text), archive().string());
  const std::string first = slurp(archive());

  auto entries = central_directory(first);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_LT(at(entries, "icons/"), at(entries, "icons/icon48.png"));
  EXPECT_LT(at(entries, "manifest.json"), entries.size());
  EXPECT_LT(at(entries, "empty/"), entries.size());
  for (const auto& e : entries) {
    const bool folder = e.name.ends_with("/");
    EXPECT_EQ(e.date, 0x0021u) << e.name;
    EXPECT_EQ(e.time, 0u) << e.name;
    EXPECT_EQ(e.mode, folder ? 040755u : 0100644u) << e.name;
    EXPECT_EQ(e.method, folder ? 0u : 8u) << e.name;  // stored, deflated
    EXPECT_EQ(e.extra, 0u) << e.name;                 // no time stamps besides the fixed one
  }
  EXPECT_EQ(entries[at(entries, "icons/icon48.png")].size, 300u);

  fs::last_write_time(extension() / "manifest.json", fs::file_time_type::clock::now());
  ASSERT_TRUE(h.call("cmd_extension_zip", json::object()).ok);
  EXPECT_EQ(slurp(archive()), first);
}

TEST_F(ExtensionPackage, AnEmptyFolderGivesAnEmptyArchiveAndNoFolderGivesNone) {
  fs::create_directories(home() / "bare");
  ASSERT_TRUE(server::pack_extension(home() / "bare", archive()));
  EXPECT_EQ(slurp(archive()).size(), 22u);
  EXPECT_TRUE(central_directory(slurp(archive())).empty());

  fs::remove(archive());
  server::set_extension_folder(home() / "missing");
  testing::Harness h{server_commands()};
  EXPECT_EQ(h.call("cmd_extension_zip", json::object()).text,
            testing::refusal("Could not find extension folder"));
  EXPECT_FALSE(fs::exists(archive()));
  EXPECT_EQ(server::pack_extension(home() / "missing", archive()).error(),
            "Walk error: " + (home() / "missing").string() + ": No such file or directory");
}

// An extension folder that a download filled with links to the private files, to /etc/passwd,
// to /proc and to the data folder, and a hard link to the token: only what lies inside the
// folder is packed, and nothing of the data folder reaches the archive.
TEST_F(ExtensionPackage, LinksOutOfTheFolderAndPrivateFilesAreLeftOut) {
  put(*token_path(), "TOKEN-SECRET");
  fs::create_symlink(*token_path(), extension() / "token.txt");
  fs::create_symlink(*config_path(), extension() / "config.toml");
  fs::create_symlink("/etc/passwd", extension() / "passwd");
  fs::create_symlink("/proc/self/pagemap", extension() / "pagemap");
  fs::create_symlink(home() / "missing", extension() / "dangling");
  fs::create_hard_link(*token_path(), extension() / "icons" / "hard.png");
  fs::create_directory_symlink(data(), extension() / "data");
  fs::create_symlink("../manifest.json", extension() / "icons" / "up.json");  // inside: packed
  ASSERT_TRUE(server::pack_extension(extension(), archive()));
  const std::string bytes = slurp(archive());
  std::vector<std::string> names;
  for (const auto& e : central_directory(bytes)) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"empty/", "icons/", "icons/icon48.png",
                                             "icons/up.json", "manifest.json"}));
  EXPECT_EQ(bytes.find("TOKEN-SECRET"), std::string::npos);
}

// Names that are not UTF-8 become the same name once made UTF-8 ("caf\uFFFD"): the first such
// file or folder is packed, the others are left out, and the archive is still made.
TEST_F(ExtensionPackage, NamesEqualOnceMadeUtf8AreEachPackedOnce) {
  put(extension() / "caf\xE9.js", "first");
  put(extension() / "caf\xFF.js", "second");
  fs::create_directories(extension() / "d\xE9j\xE0");
  fs::create_directories(extension() / "d\xFFj\xFF");
  put(extension() / "d\xE9j\xE0" / "中文 🎉.js", "a");
  put(extension() / "d\xFFj\xFF" / "中文 🎉.js", "b");
  ASSERT_TRUE(server::pack_extension(extension(), archive()));
  std::vector<std::string> names;
  for (const auto& e : central_directory(slurp(archive()))) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"caf\uFFFD.js", "d\uFFFDj\uFFFD/", "d\uFFFDj\uFFFD/中文 🎉.js",
                                      "empty/", "icons/", "icons/icon48.png", "manifest.json"}));
}

// A link planted at the archive's own path is not followed: nothing is created where it leads.
TEST_F(ExtensionPackage, ALinkInTheArchivesPlaceIsNotFollowed) {
  fs::create_symlink(home() / "x", archive());
  EXPECT_EQ(server::pack_extension(extension(), archive()).error(),
            "Failed to create zip: Too many levels of symbolic links");
  EXPECT_FALSE(fs::exists(home() / "x"));
}

}  // namespace
}  // namespace nusk
