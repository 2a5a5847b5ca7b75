#include <gtest/gtest.h>

#include "common/utf8.hpp"

namespace nusk {
namespace {

TEST(Text, Utf8Validity) {
  struct Case {
    const char* bytes;
    bool valid;
    const char* lossy;
  } cases[] = {
      {"", true, ""},
      {"plain \u00e9\u2014\U0001F600", true, "plain \u00e9\u2014\U0001F600"},
      {"\xC0\xAF", false, "\uFFFD\uFFFD"},                      // overlong "/"
      {"a\xED\xA0\x80z", false, "a\uFFFD\uFFFD\uFFFDz"},        // a surrogate
      {"\xE2\x80", false, "\uFFFD\uFFFD"},                      // cut short
      {"\xF4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"x\xFF", false, "x\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.bytes;
  }
}

TEST(Text, LengthsOffsetsAndTrimming) {
  std::string_view s = "a\u00e9\u2014b";
  EXPECT_EQ(utf8_length(s), 4u);
  EXPECT_EQ(utf8_offset(s, 2), 3u);
  EXPECT_EQ(utf8_offset(s, 4), s.size());
  EXPECT_EQ(trim_unicode_whitespace(" \t\u00a0\u3000 x y\u2028\r\n"), "x y");
  EXPECT_EQ(trim_unicode_whitespace("\u200bx"), "\u200bx");  // zero width space is no White_Space
  EXPECT_EQ(trim_unicode_whitespace(" \n "), "");
}

// Every cut of a text mixing one- to four-byte characters: the byte-count prefix and the whole
// characters of a head both end on a character and lose no more than the cut character.
TEST(Text, CutsAtByteCountsEndOnACharacter) {
  const std::string text = "a\u00e9\u4e2d\U0001F600b\u05e9";
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    const auto prefix = utf8_prefix_bytes(text, cut);
    const auto whole = utf8_whole_chars(std::string_view(text).substr(0, cut));
    EXPECT_TRUE(is_valid_utf8(prefix)) << cut;
    EXPECT_EQ(whole, prefix) << cut;
    EXPECT_GT(prefix.size() + 4, cut) << cut;
  }
  // Ill-formed bytes that are no cut character stay for the validity check to see.
  EXPECT_EQ(utf8_whole_chars("x\xFF"), "x\xFF");
  EXPECT_EQ(utf8_whole_chars("x\x80\x80"), "x\x80\x80");
  EXPECT_EQ(utf8_whole_chars("\xE4\xB8"), "");
  EXPECT_EQ(utf8_whole_chars(""), "");
}

}  // namespace
}  // namespace nusk
