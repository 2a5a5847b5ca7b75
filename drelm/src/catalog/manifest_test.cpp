// The database manifest's bytes and every form its reader accepts or refuses.
#include "catalog/manifest.hpp"

#include "catalog/test_support.hpp"

namespace drelm {
namespace {

using test::B;

// The 18 bytes are the map header, the string marker, 15 characters of name and one byte of
// version. The version 300 is 0x012C and no longer fits one byte, so it takes the three bytes CD
// 01 2C.
TEST(DbManifest, WritesTheEighteenFixedBytes) {
  const std::string bytes = manifest_to_msgpack(DbManifest{3});
  EXPECT_EQ(test::hex(bytes), test::hex(B("81 AF 'storage_version' 03")));
  EXPECT_EQ(bytes.size(), 18u);
  EXPECT_EQ(manifest_from_msgpack(bytes).storage_version, 3u);
  EXPECT_EQ(test::hex(manifest_to_msgpack(DbManifest{300})),
            test::hex(B("81 AF 'storage_version' CD 01 2C")));
}

TEST(DbManifest, ReaderForms) {
  struct Case {
    std::string bytes;
    std::string error;
    // Most rows store version 3 and leave this out; a row expecting an error never gets as far as
    // comparing it.
    std::uint64_t version = 3;
  };
  // A field may be keyed by its name, by position 0 or by its name as a bin item, but not by nil.
  // Unknown entries are skipped wherever they stand, even before the version. C4 02 03 07 yields 3
  // from its first byte, whereas the empty C4 00 has no first byte and fails as a record of length
  // 0.
  const Case cases[] = {
      {B("91 03"), ""},
      {B("81 00 03"), ""},
      {B("82 AF 'storage_version' 03 A5 'extra' C0"), ""},
      {B("82 A5 'extra' 92 81 A1 'a' 90 C0 AF 'storage_version' 03"), ""},
      {B("81 AF 'storage_version' CC 03"), ""},
      {B("81 AF 'storage_version' D0 03"), ""},
      {B("C4 01 03"), ""},
      {B("C4 02 03 07"), ""},
      {B("81 C4 0F 'storage_version' 04"), "", 4},
      {B("81 AF 'storage_version' 03 FF"), ""},  // trailing bytes are not looked at
      {"", "IO error while reading marker: failed to fill whole buffer"},
      {B("90"), "invalid length 0, expected struct DbManifest with 1 element"},
      {B("C4 00"), "invalid length 0, expected struct DbManifest with 1 element"},
      {B("80"), "missing field `storage_version`"},
      {B("92 03 03"), "array had incorrect length, expected 1"},
      {B("82 AF 'storage_version' 03 AF 'storage_version' 03"),
       "duplicate field `storage_version`"},
      {B("81 AF 'storage_version' FF"), "invalid value: integer `-1`, expected u64"},
      {B("81 C0 03"), "invalid type: unit value, expected field identifier"},
      {B("81 AF 'storage_version'"), "IO error while reading marker: failed to fill whole buffer"},
      {B("81 AF 'storage_version' CD 01"),
       "IO error while reading data: failed to fill whole buffer"},
      {B("81 AF 'storage_ver'"), "IO error while reading data: unexpected end of file"},
      {B("C1"), "wrong msgpack marker Reserved"},
      {B("A1 'x'"), "invalid type: string \"x\", expected struct DbManifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(test::hex(c.bytes));
    // A wrong version is recorded by EXPECT_EQ without throwing, so it shows up as its own failure
    // while `error` still reads "no error".
    std::string error = test::error_of(
        [&] { EXPECT_EQ(manifest_from_msgpack(c.bytes).storage_version, c.version); });
    EXPECT_EQ(error, c.error.empty() ? "no error" : c.error);
  }
}

}  // namespace
}  // namespace drelm
