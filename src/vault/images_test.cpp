/*
 * Saves payload images into temporary folders and compares the reported results with what is then
 * on disk. One payload mixes good images with bad names, bad Base64 and a file already present, so
 * a refused image must not stop those after it. The second test covers payloads without images, an
 * explicit target folder and a refused platform name.
 */
#include "vault/images.hpp"

#include <gtest/gtest.h>

#include "db/testing/temp_dir.hpp"
#include "vault/testing_payloads.hpp"

namespace nusk {
namespace {

using testing::read_text;

ImagePayload image(std::string name, std::string data) {
  ImagePayload i;
  i.filename = std::move(name);
  i.base64_data = std::move(data);
  i.content_type = "image/png";
  return i;
}

// Results come back in payload order, which lets the expected flags be matched by index.
TEST(ImagesTest, SavesRefusesAndKeepsExisting) {
  testing::TempDir vault;
  auto assets = vault.path() / "claude" / "assets";
  testing::write_text(assets / "old.png", "old bytes");
  IngestPayload p = testing::payload("c", "claude", "t");
  // The 250-byte name leaves little room for a longer temporary name beside it. The last name is
  // given its length of 7 because a plain literal would stop at the NUL.
  p.images = std::vector<ImagePayload>{
      image("a.png", "aGVsbG8="),   // "hello"
      image("bad.png", "aGVsbG8"),  // missing padding
      image("../x.png", "aGVsbG8="),
      image("a/b.png", "aGVsbG8="),
      image("a\\b.png", "aGVsbG8="),
      image("x..png", "aGVsbG8="),
      image("old.png", "bmV3"),  // present: kept as it is
      image("", "aGVsbG8="),     // the folder itself
      image("lf.png", "aGVs\nbG8="),
      image("url.png", "data:image/png;base64,aGVsbG8="),
      image("c.png", "d29ybGQ="),
      image(std::string(250, 'n'), "aGVsbG8="),       // near the file-name limit: still saved
      image(std::string("x.png\0y", 7), "aGVsbG8="),  // would write "x.png" instead
  };
  auto results = save_ingest_images(p, std::nullopt, vault.path());
  const bool expected[] = {true, false, false, false, false, false, true,
                           true, false, false, true,  true,  false};
  // Stops the test on a wrong count, since the loop below indexes the expected flags and the
  // images by result.
  ASSERT_EQ(results.size(), std::size(expected));
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].filename, (*p.images)[i].filename);
    EXPECT_EQ(results[i].ok, expected[i]) << (*p.images)[i].filename;
  }
  EXPECT_EQ(read_text(assets / "a.png"), "hello");
  EXPECT_EQ(read_text(assets / "c.png"), "world");
  // The payload's data for this name decodes to "new", so the old text proves that nothing was
  // overwritten.
  EXPECT_EQ(read_text(assets / "old.png"), "old bytes");
  EXPECT_EQ(read_text(assets / std::string(250, 'n')), "hello");
  EXPECT_FALSE(std::filesystem::exists(assets / "x.png"));
  EXPECT_FALSE(std::filesystem::exists(assets / "bad.png"));
  // This is where "../x.png" would land when resolved from the assets folder.
  EXPECT_FALSE(std::filesystem::exists(vault.path() / "claude" / "x.png"));
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(assets)) ++files;
  // Five images report success, but the empty name stands for the folder and adds no file: a.png,
  // old.png, c.png and the 250-byte name remain.
  EXPECT_EQ(files, 4);  // no temporary files left behind
}

TEST(ImagesTest, NoImagesCreateNothingAndTargetFolderIsUsed) {
  testing::TempDir vault;
  IngestPayload p = testing::payload("c", "claude", "t");
  EXPECT_TRUE(save_ingest_images(p, std::nullopt, vault.path()).empty());
  p.images = std::vector<ImagePayload>{};
  EXPECT_TRUE(save_ingest_images(p, std::nullopt, vault.path()).empty());
  // Having no images must return before the platform folder is opened, as opening it would create
  // it.
  EXPECT_TRUE(std::filesystem::is_empty(vault.path()));

  testing::TempDir target;
  p.images = std::vector<ImagePayload>{image("a.png", "aGVsbG8=")};
  auto results = save_ingest_images(p, target.path(), vault.path());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].ok);
  EXPECT_EQ(read_text(target.path() / "claude" / "assets" / "a.png"), "hello");

  // A platform that cannot be a folder name fails the whole batch, yet each image still gets its
  // entry.
  p.platform = "..";
  results = save_ingest_images(p, std::nullopt, vault.path());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].ok);
}

}  // namespace
}  // namespace nusk
