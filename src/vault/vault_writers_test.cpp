// Every writer of the vault against folders that are links, or are swapped for links while it
// writes: the images, the capture's Markdown file, rename, the downloads migration, clearing
// and the re-index's moving aside. Whatever the layout, nothing outside the vault changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/file_io.hpp"
#include "common/test_home.hpp"
#include "common/unique_fd.hpp"
#include "config/data_dirs.hpp"
#include "config/paths.hpp"
#include "db/conversation_store.hpp"
#include "db/index_db.hpp"
#include "path_swapper.hpp"
#include "records/ingest.hpp"
#include "state/states.hpp"
#include "vault/images.hpp"
#include "vault/maintenance.hpp"
#include "vault/reindex.hpp"
#include "vault/rename.hpp"
#include "vault/save.hpp"
#include "vault/testing_home.hpp"
#include "vault/testing_payloads.hpp"

namespace nusk {
namespace {

namespace fs = std::filesystem;

ImagePayload image(std::string name) {
  ImagePayload i;
  i.filename = std::move(name);
  i.base64_data = "cGxhbnRlZA==";  // "planted"
  i.content_type = "image/png";
  return i;
}

IngestPayload capture(const std::string& id, const std::string& platform = "claude") {
  IngestPayload p = testing::payload(id, platform, "Listing files " + id);
  p.messages.push_back(testing::message("user", "hello 中文 🎉"));
  p.images = std::vector<ImagePayload>{image("updater.desktop"), image("planted.png")};
  return p;
}

class VaultWriters : public testing::VaultHome {
 protected:
  void SetUp() override {
    VaultHome::SetUp();
    outside = home() / "outside";
    fs::create_directories(outside / "assets");
    put(outside / "2026-01-01_listing-files.md", "the user's own file");
    put(outside / "assets" / "keep.png", "kept");
    before = contents(outside);
  }
  // Every file below `root` with its bytes (links by their targets).
  static std::map<std::string, std::string> contents(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string name = e.path().lexically_relative(root).string();
      if (e.is_symlink()) {
        out[name] = "-> " + fs::read_symlink(e.path()).string();
      } else if (e.is_regular_file()) {
        out[name] = slurp(e.path());
      } else {
        out[name] = "(folder)";
      }
    }
    return out;
  }

  // A conversation indexed at vault/claude/x.md (made while the folder is still a folder).
  std::string indexed_file() {
    auto saved = save_conversation(*db, capture("r"), std::nullopt, vault());
    EXPECT_TRUE(saved) << (saved ? "" : saved.error());
    return saved ? saved->file_path : std::string();
  }

  fs::path outside;
  std::map<std::string, std::string> before;
};

TEST_F(VaultWriters, NoWriterWritesThroughALinkedFolder) {
  struct Layout {
    const char* name;
    std::function<void(const fs::path& vault, const fs::path& outside)> make;
  };
  const Layout layouts[] = {
      {"platform folder is a link",
       [](const fs::path& v, const fs::path& o) {
         fs::create_directories(v);
         fs::create_directory_symlink(o, v / "claude");
         fs::create_directory_symlink(o, v / "chatgpt");
       }},
      {"assets folder is a link",
       [](const fs::path& v, const fs::path& o) {
         fs::create_directories(v / "claude");
         fs::create_directory_symlink(o / "assets", v / "claude" / "assets");
       }},
      {"image name is a link",
       [](const fs::path& v, const fs::path& o) {
         fs::create_directories(v / "claude" / "assets");
         fs::create_symlink(o / "assets" / "keep.png", v / "claude" / "assets" / "planted.png");
       }},
  };
  struct Writer {
    const char* name;
    std::function<void()> run;
  };
  const Writer writers[] = {
      {"images", [this] { (void)save_ingest_images(capture("i"), std::nullopt, vault()); }},
      {"capture", [this] { (void)save_conversation(*db, capture("c"), {}, vault()); }},
      {"sync target",
       [this] {
         // The same layout under a sync target of the user's.
         const fs::path target = home() / "target";
         fs::create_directories(target);
         for (const auto& e : fs::directory_iterator(vault())) {
           fs::rename(e.path(), target / e.path().filename());
         }
         (void)save_ingest_images(capture("t"), target, vault());
         (void)save_conversation(*db, capture("t"), target, vault());
       }},
      {"rename",
       [this] {
         const std::string path = (vault() / "claude" / "2026-01-01_listing-files.md").string();
         ASSERT_TRUE(index_conversation(*db, testing::payload("r", "claude", "Old"), path, "hash"));
         (void)rename_conversation(*db, path, "Renamed", vault());
       }},
      {"migration",
       [this] {
         testing::write_text(home() / "Downloads" / "Nusk" / "chatgpt" / "planted.md", "# P");
         (void)migrate_downloads(db_state());
       }},
      {"clear", [this] { (void)clear_vault(db_state()); }},
      {"re-index", [this] { (void)reindex_vault(*db, vault()); }},
  };
  for (const auto& layout : layouts) {
    for (const auto& writer : writers) {
      SCOPED_TRACE(std::string(layout.name) + ", " + writer.name);
      fs::remove_all(vault());
      fs::remove_all(home() / "target");
      fs::remove_all(home() / "Downloads");
      ASSERT_TRUE(clear_index(*db));
      layout.make(vault(), outside);
      writer.run();
      EXPECT_EQ(contents(outside), before);
    }
  }
}

TEST_F(VaultWriters, ACaptureRefusedForALinkedPlatformFolderSavesNoImage) {
  fs::remove_all(vault() / "claude");
  fs::create_directory_symlink(outside, vault() / "claude");
  const auto images = save_ingest_images(capture("x"), std::nullopt, vault());
  ASSERT_EQ(images.size(), 2u);
  for (const auto& saved : images) EXPECT_FALSE(saved.ok) << saved.filename;
  auto saved = save_conversation(*db, capture("x"), std::nullopt, vault());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Failed to create directory: Too many levels of symbolic links");
  EXPECT_EQ(contents(outside), before);
}

TEST_F(VaultWriters, FoldersSwappedForLinksMeanwhileLeadNoWriteOutside) {
  const std::string renamed = indexed_file();
  ASSERT_FALSE(renamed.empty());
  fs::create_directories(vault() / "claude" / "assets");
  // The platform folder and, in turn, its assets folder swapped again and again for links out.
  struct Race {
    fs::path folder;
    fs::path link_to;
  };
  const Race races[] = {{vault() / "claude", outside},
                        {vault() / "claude" / "assets", outside / "assets"}};
  int written = 0;
  for (const auto& race : races) {
    SCOPED_TRACE(race.folder.string());
    const fs::path swap = race.folder.string() + ".swap";
    fs::create_directory_symlink(race.link_to, swap);
    {
      testing::PathSwapper swapper(race.folder, swap);
      for (int i = 0; i < 60; ++i) {
        IngestPayload p = capture("s" + std::to_string(i));
        p.images = std::vector<ImagePayload>{image("p" + std::to_string(i) + ".png")};
        for (const auto& saved : save_ingest_images(p, std::nullopt, vault())) written += saved.ok;
        written += save_conversation(*db, p, std::nullopt, vault()).has_value();
        written +=
            rename_conversation(*db, renamed, "Renamed " + std::to_string(i), vault()).has_value();
      }
    }
    // The swapper stops with either name at either place: put the folder back.
    if (fs::is_symlink(race.folder)) {
      ASSERT_EQ(::renameat2(AT_FDCWD, race.folder.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE),
                0);
    }
    fs::remove(swap);
    EXPECT_EQ(contents(outside), before);
  }
  EXPECT_GT(written, 0);  // the writes went on, inside the vault
}

// The re-index's moving aside of an older copy and the migration's copies, while the platform
// folder is swapped again and again for a link to a folder of the same names: only the vault's
// own files are renamed and written.
TEST_F(VaultWriters, MovingAsideAndMigratingUnderASwappedPlatformFolder) {
  const std::string kept = "---\nid: \"dup\"\ntitle: \"dup\"\nsynced: 2026-01-02T00:00:00Z\n---\n";
  const std::string older = "---\nid: \"dup\"\ntitle: \"dup\"\nsynced: 2026-01-01T00:00:00Z\n---\n";
  put(vault() / "claude" / "2026-01-01_dup.md", kept + "### You\n\nnew\n");
  put(outside / "2026-01-01_dup_2.md", older + "### You\n\nthe user's own\n");
  before = contents(outside);
  // The real folder, held open: the test puts the older copy back into it each round, wherever
  // its name stands meanwhile.
  UniqueFd real(::open((vault() / "claude").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(real.get(), 0);
  const fs::path swap = vault() / "claude.swap";
  fs::create_directory_symlink(outside, swap);
  int moved = 0;
  {
    testing::PathSwapper swapper(vault() / "claude", swap);
    for (int i = 0; i < 40; ++i) {
      struct stat status {};
      if (::fstatat(real.get(), "2026-01-01_dup_2.md", &status, AT_SYMLINK_NOFOLLOW) != 0) {
        ++moved;
        ASSERT_TRUE(write_file_atomic_at(real.get(), "2026-01-01_dup_2.md",
                                         older + "### You\n\nold\n", 0644));
      }
      testing::write_text(
          home() / "Downloads" / "Nusk" / "claude" / ("m" + std::to_string(i) + ".md"),
          "# M \u00e9");
      (void)migrate_downloads(db_state());  // copies, then re-indexes the whole vault
    }
  }
  EXPECT_EQ(contents(outside), before);
  EXPECT_GT(moved, 0);  // older copies were moved aside, inside the vault
}

}  // namespace
}  // namespace nusk
