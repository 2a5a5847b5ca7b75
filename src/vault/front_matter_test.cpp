/*
 * Holds the reader, the quoting functions and the title setter to one text format. Tables of
 * literal texts pin what is read from a block, and awkward values are quoted, placed in a block
 * and parsed back to show that nothing is lost. Title edits are compared byte for byte and then
 * parsed again, so a rewritten block must also be a readable one. All texts are built in memory,
 * with no file involved.
 */
#include "vault/front_matter.hpp"

#include <gtest/gtest.h>

namespace nusk {
namespace {

using Opt = std::optional<std::string>;

// Cases fill this by position, so the column order matters. An empty Opt means the field must be
// absent, while "" means a line set it to nothing: a bare "id:" line gives "", not absence.
struct FrontMatterCase {
  const char* name;
  const char* text;
  Opt id, platform, title, model, created_at, updated_at;
};

TEST(FrontMatterTest, ParsesFields) {
  const FrontMatterCase cases[] = {
      {"writer output",
       "---\nid: \"c1\"\nplatform: \"claude\"\ntitle: \"Trip \\\"plan\\\" C:\\\\x\"\n"
       "synced: 2024-01-01T00:00:00+00:00\ncreated_at: 2024-01-15T10:20:30Z\n"
       "updated_at: 2024-01-16\nmessages: 2\nmodel: \"gpt-4o\"\ntags:\n  - \"nusk/claude\"\n"
       "---\n\n# Trip\n",
       "c1", "claude", "Trip \"plan\" C:\\x", "gpt-4o", "2024-01-15T10:20:30Z", "2024-01-16"},
      {"no front matter", "# Plan\n", {}, {}, {}, {}, {}, {}},
      {"no closing line", "---\nid: x\n", {}, {}, {}, {}, {}, {}},
      {"lenient quotes and blanks",
       "---\n  model: 'gpt-4o'  \nid:\r\n---\n",
       "",
       {},
       {},
       "gpt-4o",
       {},
       {}},
      {"empty title and updated_at keep earlier values",
       "---\ntitle: \"A\"\ntitle: \"\"\nupdated_at: u1\nupdated_at:\nid: a\nid: \"\"\n---\n",
       "",
       {},
       "A",
       {},
       {},
       "u1"},
      {"a --- inside a value does not end the block",
       "---\ntitle: \"one---two\"\nmodel: \"m\"\n---\n",
       {},
       {},
       "one---two",
       "m",
       {},
       {}},
      {"closing line with carriage return", "---\r\nid: \"x\"\r\n---\r\n", "x", {}, {}, {}, {}, {}},
      {"quotes that are not one escaped text are stripped",
       "---\ntitle: \"\"a\" b\"\"\n---\n",
       {},
       {},
       "a\" b",
       {},
       {},
       {}},
  };
  for (const auto& c : cases) {
    FrontMatter fm = parse_front_matter(c.text);
    EXPECT_EQ(fm.id, c.id) << c.name;
    EXPECT_EQ(fm.platform, c.platform) << c.name;
    EXPECT_EQ(fm.title, c.title) << c.name;
    EXPECT_EQ(fm.model, c.model) << c.name;
    EXPECT_EQ(fm.created_at, c.created_at) << c.name;
    EXPECT_EQ(fm.updated_at, c.updated_at) << c.name;
  }
}

TEST(FrontMatterTest, WrittenValuesReadBackEqual) {
  // The fifth value, written raw, would end the block at its "---" line; escaped, it stays on one
  // line. The last is a backslash followed by the letter n, which must not come back as a line
  // feed.
  const std::string values[] = {"plain",
                                "with \"quotes\" and \\ backslash",
                                "line\nbreak\r\nx",
                                "---",
                                "a\n---\nid: \"evil\"",
                                "  padded  ",
                                "'single'",
                                "\"quoted\"",
                                "trailing \\",
                                "\\n literally"};
  for (const auto& v : values) {
    // One value takes both written forms: always quoted for id and title, quoted on demand for
    // created_at.
    std::string text = "---\nid: " + quote_front_matter_value(v) +
                       "\ntitle: " + quote_front_matter_value(v) +
                       "\ncreated_at: " + plain_front_matter_value(v) + "\n---\n";
    FrontMatter fm = parse_front_matter(text);
    EXPECT_EQ(fm.id, v) << text;
    EXPECT_EQ(fm.title, v) << text;
    EXPECT_EQ(fm.created_at, v) << text;
    EXPECT_EQ(front_matter_id(text), v) << text;
  }
  // Colons alone do not force quotes, so a timestamp is written bare.
  EXPECT_EQ(plain_front_matter_value("2024-01-15T10:20:30Z"), "2024-01-15T10:20:30Z");
}

TEST(FrontMatterTest, FrontMatterIdAndBody) {
  EXPECT_EQ(front_matter_id("---\nid: \"abc\"\n---\n"), "abc");
  EXPECT_EQ(front_matter_id("---\ntitle: x\n---\n"), std::nullopt);
  // The blank after the opening dashes means that no block starts here.
  EXPECT_EQ(front_matter_id("--- \nid: x\n---\n"), std::nullopt);
  EXPECT_EQ(front_matter_id("---\nid: x\n"), std::nullopt);
  EXPECT_EQ(front_matter_id("---\nid:  \"x\"\n---\n"), " \"x");  // no trimming
  // The body starts right after the closing dashes, so their line feed belongs to it.
  EXPECT_EQ(vault_body("---\na: b---c\n---\n# T\n"), "\n# T\n");
  EXPECT_EQ(vault_body("---\nno end\n"), "---\nno end\n");
  EXPECT_EQ(vault_body("plain"), "plain");
}

TEST(FrontMatterTest, SetsTheTitle) {
  // The new title holds quotes, so each expected line shows them escaped. A title line in the body
  // stays as it is, and carriage returns survive the replacement.
  const std::pair<const char*, const char*> cases[] = {
      {"---\nid: \"a\"\ntitle: \"Old\"\nmodel: m\n---\n# Old\ntitle: body\n",
       "---\nid: \"a\"\ntitle: \"N \\\"q\\\"\"\nmodel: m\n---\n# Old\ntitle: body\n"},
      {"---\r\n  title: x\r\ntitle: y\r\n---\r\n",
       "---\r\ntitle: \"N \\\"q\\\"\"\r\ntitle: \"N \\\"q\\\"\"\r\n---\r\n"},
      {"---\nid: x\n---\nbody", "---\ntitle: \"N \\\"q\\\"\"\nid: x\n---\nbody"},
      {"# Plain\n", "---\ntitle: \"N \\\"q\\\"\"\n---\n# Plain\n"},
  };
  for (const auto& [text, expected] : cases) {
    std::string out = with_front_matter_title(text, "N \"q\"");
    EXPECT_EQ(out, expected) << text;
    EXPECT_EQ(parse_front_matter(out).title, "N \"q\"") << out;
  }
}

}  // namespace
}  // namespace nusk
