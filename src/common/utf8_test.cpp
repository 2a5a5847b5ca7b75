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

}  // namespace
}  // namespace nusk
