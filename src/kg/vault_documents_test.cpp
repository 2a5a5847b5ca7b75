// The vault loader on a small vault: which files load, in what order, with which title, body
// and conversation id.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/test_home.hpp"
#include "kg/vault_documents.hpp"

namespace nusk {
namespace {

namespace fs = std::filesystem;

TEST(VaultDocuments, TitlesFromFileNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-03-05_my-first_chat.md", "My first chat"},
      {"2024-03-05-x.md", "X"},
      {"2024-03-05_.md", "2024 03 05 "},
      {".md", ".md"},
      {"2024-03-05_notes.md", "Notes"},
      {"20240305_notes.md", "20240305 notes"},
      {"ärger-2024.md", "Ärger 2024"},
      {"ßig.md.md", "SSig"},
      {"2024-03-0\xc3\xa9_abc.md", "2024 03 0\xc3\xa9 abc"},
  };
  for (const auto& [name, title] : cases) EXPECT_EQ(vault_file_title(name, name), title) << name;
}

// Front matter is cut only when a second "---" follows the opening one; otherwise the text comes
// back unchanged. Whitespace before the body is dropped, while the final line break stays.
TEST(VaultDocuments, Bodies) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no front matter", "no front matter"},
      {"---\ntitle: x\n---\n\n  ### You\nhi\n", "### You\nhi\n"},
      {"---\nno end", "---\nno end"},
      {"---\nid: a---b\n---\nrest", "b\n---\nrest"},  // a plain substring search
  };
  for (const auto& [text, body] : cases) EXPECT_EQ(vault_document_body(text), body) << text;
}

TEST(VaultDocuments, LoadsPlatformFilesInTreeOrder) {
  // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string,
  // and afterwards it holds the real folder name used for the root and the clean-up.
  std::string pattern = (fs::temp_directory_path() / "kg-vault-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  // The vault is a subfolder that does not exist yet, which lets the first load below meet a
  // missing root and still succeed with an empty list.
  const fs::path root = fs::path(pattern) / "vault";
  auto write = [&](const fs::path& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next load reads it.
    std::ofstream(root / rel, std::ios::binary) << text;
  };
  EXPECT_TRUE(load_vault_conversations(root).value().empty());  // no vault yet
  write("claude/2024-01-01_old.md", "---\nid: \"c-old\"\ntitle: \"\"\n---\n### You\nold\n");
  write("claude/2024-02-01_new.md", "---\nid: c-new\ntitle: New chat\n---\nbody");
  // These two bytes cannot occur in UTF-8. The file gives no document, yet the load as a whole
  // succeeds.
  write("chatgpt/bad.md", std::string("\xff\xfe", 2));
  write("chatgpt/plain.md", "no front matter");
  write("claude/assets/inner.md", "not loaded");
  write("loose.md", "not loaded");
  auto docs = load_vault_conversations(root).value();
  // Six files were written and three load: the undecodable one, the one in a deeper folder and the
  // one outside a platform folder are left out. The order is chatgpt before claude, then the
  // later-dated claude file before the earlier one.
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0].platform, "chatgpt");
  EXPECT_EQ(docs[0].title, "Plain");
  EXPECT_EQ(docs[0].conversation_id, docs[0].file_path);  // no id: the path
  EXPECT_EQ(docs[0].file_path, (root / "chatgpt/plain.md").string());
  EXPECT_EQ(docs[1].title, "New chat");
  EXPECT_EQ(docs[1].conversation_id, "c-new");
  EXPECT_EQ(docs[1].body, "body");
  EXPECT_EQ(docs[2].title, "Old");  // an empty front-matter title counts as none
  EXPECT_EQ(docs[2].conversation_id, "c-old");
  EXPECT_EQ(docs[2].body, "### You\nold\n");
  // Read in batches: the same documents in the same order, never more than a batch at once.
  write("claude/2024-03-01_\xe4\xb8\xad\xe6\x96\x87.md", "---\nid: zh\n---\n### You\n增量备份 🚀\n");
  write("claude/2024-04-01_caf\xc3\xa9.md", "### You\ncafé naïve\n");
  const auto whole = load_vault_conversations(root).value();
  ASSERT_EQ(whole.size(), 5u);
  // The sizes cover one document at a time, an uneven split, an exact fit and a batch larger than
  // the whole vault.
  for (const std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{9}}) {
    std::vector<VaultDocument> joined;
    std::vector<std::size_t> sizes;
    auto read = read_vault_conversations(root, size, [&](std::vector<VaultDocument>& batch) {
      sizes.push_back(batch.size());
      // The batch arrives as a mutable reference, so its documents can be moved out instead of
      // copied.
      for (auto& doc : batch) joined.push_back(std::move(doc));
    });
    ASSERT_EQ(read.value(), 5u) << size;
    // Rounded-up division: size 2 gives (5 + 1) / 2 = 3 batches and size 9 gives 13 / 9 = 1.
    // Together with the upper limit on each batch, this rules out needlessly small batches.
    EXPECT_EQ(sizes.size(), (5 + size - 1) / size) << size;
    for (const std::size_t held : sizes) EXPECT_LE(held, size);
    ASSERT_EQ(joined.size(), whole.size()) << size;
    for (std::size_t i = 0; i < whole.size(); ++i) {
      EXPECT_EQ(joined[i].file_path, whole[i].file_path) << size;
      EXPECT_EQ(joined[i].conversation_id, whole[i].conversation_id) << size;
      EXPECT_EQ(joined[i].title, whole[i].title) << size;
      EXPECT_EQ(joined[i].body, whole[i].body) << size;
    }
  }
  std::error_code ec;
  fs::remove_all(pattern, ec);
}

// The graph reads its documents through the vault reader: hard links to the private files, a
// FIFO, a link to a kernel file and a platform folder that is a link to the data folder give no
// document.
class HostileVaultDocuments : public testing::TempHomeFolder {};

TEST_F(HostileVaultDocuments, OnlyPlainFilesOfTheVaultLoad) {
  const fs::path root = data() / "vault";
  fs::create_directories(root / "claude");
  put(root / "claude" / "ok.md",
      "---\nid: ok\ntitle: Caf\u00e9 \u4e2d\u6587\n---\nbody \U0001F600");
  put(data() / "token", "TOKEN-\u4ee4\u724c");
  put(data() / "secrets.json", "{\"k\":\"SECRET\"}");
  put(data() / "config.toml", "# CONFIG\n");
  // A valid document outside the vault. It would show up as a second result if the reader followed
  // the "linked" folder.
  put(data() / "stray.md", "---\nid: stray\n---\nDATA FOLDER");
  for (const char* name : {"token", "secrets.json", "config.toml"}) {
    // A hard link is a regular file with a proper .md name, not a symbolic link, so a check of the
    // file type alone would let it through.
    fs::create_hard_link(data() / name, root / "claude" / (std::string(name) + ".md"));
  }
  // Opening a FIFO for reading normally blocks until a writer appears, so a reader that opened it
  // plainly would hang here.
  ASSERT_EQ(::mkfifo((root / "claude" / "fifo.md").c_str(), 0600), 0);
  fs::create_symlink("/proc/self/pagemap", root / "claude" / "pagemap.md");
  fs::create_directory_symlink(data(), root / "linked");
  auto docs = load_vault_conversations(root);
  // Refused entries are skipped and do not turn the load into an error.
  ASSERT_TRUE(docs) << docs.error();
  ASSERT_EQ(docs->size(), 1u);
  EXPECT_EQ(docs->at(0).conversation_id, "ok");
  EXPECT_EQ(docs->at(0).title, "Caf\u00e9 \u4e2d\u6587");
}

}  // namespace
}  // namespace nusk
