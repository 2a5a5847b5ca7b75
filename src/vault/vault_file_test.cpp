// The vault reader under hostile layouts, through the program's own vault commands and writer:
// links out, hard links to the private files, FIFOs, folders, kernel files, files past the
// bound and platform folders that are (or become) links.
#include "vault/vault_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/test_home.hpp"
#include "config/data_dirs.hpp"
#include "config/paths.hpp"
#include "db/conversation_store.hpp"
#include "db/index_db.hpp"
#include "path_swapper.hpp"
#include "records/conversation.hpp"
#include "records/ingest.hpp"
#include "state/testing.hpp"
#include "vault/commands.hpp"
#include "vault/markdown_writer.hpp"
#include "vault/page_images.hpp"
#include "vault/testing_home.hpp"

namespace nusk {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::refusal;

constexpr const char* TOKEN = "TOKEN-\u4ee4\u724c-0123";
constexpr const char* SECRET = "SECRET-KEY-caf\u00e9";
constexpr const char* CONFIG = "CONFIG-\U0001F510";
constexpr const char* STRAY = "DATA-FOLDER-STRAY";

class VaultFileReader : public testing::VaultHome {
 protected:
  void SetUp() override {
    VaultHome::SetUp();
    put(*token_path(), TOKEN);
    put(*secrets_path(), std::string("{\"anthropic\":\"") + SECRET + "\"}");
    put(*config_path(), std::string("# ") + CONFIG + "\n");
    put(data() / "stray.md", std::string("---\nid: stray\n---\n# ") + STRAY);
  }
  fs::path claude() const { return vault() / "claude"; }
  static bool holds_a_secret(const std::string& text) {
    for (const char* secret : {TOKEN, SECRET, CONFIG, STRAY}) {
      if (text.find(secret) != std::string::npos) return true;
    }
    return false;
  }
  static void sparse(const fs::path& path, const std::string& head, off_t size) {
    put(path, head);
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
  }
};

// Each hostile layout at a conversation's place, and what reading it there answers.
struct Layout {
  const char* name;
  std::function<void(const fs::path& at)> make;
  std::string refused;  // the cmd_get_conversation refusal
};

std::vector<Layout> hostile_layouts() {
  const std::string denied_text = "Access denied: path outside vault";
  const std::string private_text = std::string("Failed to read file: ") + VAULT_FILE_PRIVATE;
  return {
      {"link-secrets.md", [](const fs::path& at) { fs::create_symlink(*secrets_path(), at); },
       denied_text},
      {"hard-token.md", [](const fs::path& at) { fs::create_hard_link(*token_path(), at); },
       private_text},
      {"hard-secrets.md", [](const fs::path& at) { fs::create_hard_link(*secrets_path(), at); },
       private_text},
      {"hard-config.md", [](const fs::path& at) { fs::create_hard_link(*config_path(), at); },
       private_text},
      {"fifo.md", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "Failed to read file: not a regular file"},
      {"pagemap.md", [](const fs::path& at) { fs::create_symlink("/proc/self/pagemap", at); },
       denied_text},
      {"folder.md", [](const fs::path& at) { fs::create_directory(at); },
       "Failed to read file: Is a directory"},
      {"huge.md",
       [](const fs::path& at) {
         std::ofstream(at) << "---\ntitle: huge\n";
         ASSERT_EQ(::truncate(at.c_str(), off_t{300} << 20), 0);
       },
       "Failed to read file: file is larger than 256 MiB"},
  };
}

TEST_F(VaultFileReader, HostileFilesAreNeitherIndexedListedNorRead) {
  fs::create_directories(claude());
  put(claude() / "ok.md", "---\nid: ok\ntitle: Caf\u00e9 \u4e2d\u6587 \U0001F600\n---\n# ok\n");
  const auto layouts = hostile_layouts();
  for (const auto& layout : layouts) layout.make(claude() / layout.name);
  // A platform folder that is a link to the data folder, whose .md files are no conversations.
  fs::create_directory_symlink(data(), vault() / "linked");

  EXPECT_EQ(h.call("cmd_reindex", json::object()).text, "\"Reindexed 1 conversations\"");
  const auto listed = h.call("cmd_list_conversations", json{{"platform", nullptr}}).text;
  EXPECT_FALSE(holds_a_secret(listed)) << listed;
  const auto rows = list_indexed_conversations(*db, std::nullopt).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].title, "Caf\u00e9 \u4e2d\u6587 \U0001F600");

  for (const auto& layout : layouts) {
    const auto answer =
        h.call("cmd_get_conversation", json{{"filePath", (claude() / layout.name).string()}});
    EXPECT_EQ(answer.text, refusal(layout.refused)) << layout.name;
  }
  const auto through_link = h.call("cmd_get_conversation",
                                   json{{"filePath", (vault() / "linked" / "stray.md").string()}});
  EXPECT_EQ(through_link.text, refusal("Access denied: path outside vault"));

  // The reader itself: the same refusals for every caller's folder.
  for (const auto& layout : layouts) {
    auto read = read_vault_text(claude() / layout.name, vault());
    ASSERT_FALSE(read) << layout.name;
    EXPECT_FALSE(holds_a_secret(read.error()));
  }
  EXPECT_EQ(read_vault_text(vault() / "linked" / "stray.md", vault()).error(), VAULT_FILE_OUTSIDE);
  // A private file outside the vault is refused for its place, as the drag out names it.
  EXPECT_EQ(read_vault_text(*token_path(), vault()).error(), VAULT_FILE_OUTSIDE);
  EXPECT_EQ(read_vault_text(home() / "none" / "x.md", vault()).error(),
            "No such file or directory");
  EXPECT_EQ(read_vault_text(claude() / "ok.md", claude() / "elsewhere").error(),
            VAULT_FILE_OUTSIDE);
}

// Renaming reads the indexed file back: one swapped for a hard link to the token is refused and
// neither the token nor the index changes.
// The page's images come from the vault and the program's own folder, nowhere else.
TEST_F(VaultFileReader, ThePageReadsImagesOfTheVaultAndOfTheProgramsFolderOnly) {
  const auto read = page_image_reader();
  const fs::path program = fs::read_symlink("/proc/self/exe").parent_path();
  const fs::path beside = program / ("图标-" + std::to_string(::getpid()) + ".png");
  fs::create_directories(claude() / "assets");
  fs::create_directories(home() / "Pictures");
  put(claude() / "assets" / "图 😀.png", "vault's own");
  put(beside, "the program's own");
  put(home() / "Pictures" / "photo.png", "elsewhere");
  fs::create_symlink(home() / "Pictures" / "photo.png", claude() / "assets" / "link.png");
  const std::string outside =
      "refused: the file lies outside the vault and the program's own folder";
  const struct {
    fs::path path;
    std::string answer;  // the bytes, or the start of the refusal
    bool ok;
  } cases[] = {
      {claude() / "assets" / "图 😀.png", "vault's own", true},
      {beside, "the program's own", true},
      {home() / "Pictures" / "photo.png", outside, false},
      {claude() / "assets" / "link.png", "", false},
      {*token_path(), outside, false},
      {"/proc/self/environ", "not a regular file", false},
      {vault() / ".." / "token", outside, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto bytes = read(c.path.string());
    ASSERT_EQ(bytes.has_value(), c.ok) << (bytes ? *bytes : bytes.error());
    if (c.ok) {
      EXPECT_EQ(*bytes, c.answer);
    } else {
      EXPECT_TRUE(bytes.error().starts_with(c.answer)) << bytes.error();
      EXPECT_FALSE(holds_a_secret(bytes.error()));
    }
  }
  fs::remove(beside);
}

TEST_F(VaultFileReader, RenameRefusesAFileSwappedForAPrivateOne) {
  fs::create_directories(claude());
  put(claude() / "ok.md", "---\nid: ok\ntitle: Old\n---\n# ok\n");
  EXPECT_EQ(h.call("cmd_reindex", json::object()).text, "\"Reindexed 1 conversations\"");
  fs::remove(claude() / "ok.md");
  fs::create_hard_link(*token_path(), claude() / "ok.md");
  const auto answer =
      h.call("cmd_rename_conversation",
             json{{"filePath", (claude() / "ok.md").string()}, {"newTitle", "New"}});
  EXPECT_EQ(answer.text, refusal(std::string("Failed to read file: ") + VAULT_FILE_PRIVATE));
  EXPECT_EQ(slurp(*token_path()), TOKEN);
  EXPECT_EQ(list_indexed_conversations(*db, std::nullopt).value().at(0).title, "Old");
}

// A platform folder swapped again and again for a link to the data folder: the reader reads the
// vault's file while the folder is itself and refuses it otherwise, never the data folder's.
TEST_F(VaultFileReader, AFolderSwappedForALinkNeverLeadsAReadOut) {
  fs::create_directories(claude());
  put(claude() / "stray.md", "# vault's own");
  fs::create_directory_symlink(data(), vault() / "claude.swap");
  int plain = 0, refused = 0;
  {
    testing::PathSwapper swapper(claude(), vault() / "claude.swap");
    for (int i = 0; i < 2000; ++i) {
      auto read = read_vault_text(claude() / "stray.md", vault());
      ASSERT_FALSE(read && holds_a_secret(*read)) << *read;
      (read ? plain : refused) += 1;
    }
  }
  EXPECT_GT(plain, 0);
  EXPECT_GT(refused, 0);
}

// Whatever stands at a conversation's planned name and cannot be read or replaced as a file of
// its own is passed over like a file of another conversation: the next free name is taken and
// the thing at the name is left as it was.
TEST_F(VaultFileReader, TheWriterPassesOverANameItCannotUse) {
  IngestPayload payload;
  payload.conversation_id = "conv-\u4e2d";
  payload.platform = "claude";
  payload.title = "Caf\u00e9 \u4e2d\u6587 \U0001F600";
  payload.created_at = "2026-03-04T05:06:07Z";
  Message m;
  m.role = "user";
  m.content = "Bonjour \u00e0 tous \U0001F44B";
  payload.messages.push_back(m);
  const std::string stem = "2026-03-04_" + title_slug(payload.title);
  struct Case {
    const char* name;
    std::function<void(const fs::path& at)> make;
  };
  const std::vector<Case> cases = {
      {"fifo", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"folder", [](const fs::path& at) { fs::create_directories(at / "inside"); }},
      {"link to the token", [](const fs::path& at) { fs::create_symlink(*token_path(), at); }},
      {"hard link to the token",
       [](const fs::path& at) { fs::create_hard_link(*token_path(), at); }},
      {"link to pagemap", [](const fs::path& at) { fs::create_symlink("/proc/self/pagemap", at); }},
      // A front matter that never ends, in a sparse file of 3 GiB: never read whole.
      {"sparse 3 GiB", [this](const fs::path& at) { sparse(at, "---\nid: x\n", off_t{3} << 30); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(claude());
    fs::create_directories(claude());
    const fs::path planned = claude() / (stem + ".md");
    c.make(planned);
    struct stat before {};
    ASSERT_EQ(::lstat(planned.c_str(), &before), 0);
    auto written = write_conversation_markdown(payload, std::nullopt, vault());
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->file_path, (claude() / (stem + "_2.md")).string());
    EXPECT_NE(slurp(written->file_path).find("Bonjour \u00e0 tous"), std::string::npos);
    struct stat after {};
    ASSERT_EQ(::lstat(planned.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(slurp(*token_path()), TOKEN);
    // Written again, the conversation finds its own file past the name it cannot use.
    auto again = write_conversation_markdown(payload, std::nullopt, vault());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->file_path, written->file_path);
  }
}

}  // namespace
}  // namespace nusk
