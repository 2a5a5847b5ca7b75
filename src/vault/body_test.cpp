#include "vault/body.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

#include "records/ingest.hpp"

namespace nusk {
namespace {

TEST(BodyTest, FindsTheTitleHeading) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"# Plan\n### You\n\nhi\n", "Plan"},
      {"### You\n\n# Late\n", std::nullopt},
      {"---\ntitle: \"\"\n---\n\n#  \n# Trip  \n", "Trip"},
      {"---\ntitle: \"a---b\"\n---\n# Real\n", "Real"},
      {"#No blank\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, title] : cases) EXPECT_EQ(vault_body_title(text), title) << text;
}

struct Expected {
  std::string role;
  std::string content;
  std::optional<std::string> timestamp;
};

TEST(BodyTest, SplitsMessagesAtHeadings) {
  const std::pair<const char*, std::vector<Expected>> cases[] = {
      {"---\nid: \"x\"\n---\n\n# T\n\n### You \xE2\x80\x94 2024-03-05 10:15\n\nHi\n\n---\n\n"
       "### Assistant\n\nHello\n#### sub\n\n---\n\n",
       {{"user", "Hi", "2024-03-05 10:15"}, {"assistant", "Hello\n#### sub", std::nullopt}}},
      {"### Claude \xE2\x80\x94 9:41\nx\n###You\n", {{"claude", "x\n###You", "9:41"}}},
      {"### You\n\n---\n\n---\n### \xC3\x84rger\nz\r\n", {{"\xC3\xA4rger", "z", std::nullopt}}},
      {"### You\nkeep\n---\n\n---\n", {{"user", "keep", std::nullopt}}},
      {"### You\n### Assistant\nb", {{"assistant", "b", std::nullopt}}},
      {"---\nno closing\n### You\nq\n", {{"user", "q", std::nullopt}}},
      {"### You \xE2\x80\x94 \nq", {{"user", "q", ""}}},
      {"no headings at all\n", {}},
      // Quoted labels, as the writer gives labels holding the separator, read whole.
      {"### \"Assistant \xE2\x80\x94 x\"\nq", {{"assistant \xE2\x80\x94 x", "q", std::nullopt}}},
      {"### \"a \\\"b\\\" \xE2\x80\x94\" \xE2\x80\x94 9:00\nq",
       {{"a \"b\" \xE2\x80\x94", "q", "9:00"}}},
      {"### \"open \xE2\x80\x94 x\nq", {{"\"open", "q", "x"}}},
      {"### \"a\"b \xE2\x80\x94 x\nq", {{"\"a\"b", "q", "x"}}},
      // The older layout, without any "### " line: "## User" and "## Assistant" headings
      // outside fenced code.
      {"---\nconversation_id: o\n---\n## User\n\nhi\n\n## Assistant \xE2\x80\x94 10:02\n"
       "ok\n```\n## User\n```\n## Plan\n## You\nagain\n",
       {{"user", "hi", std::nullopt},
        {"assistant", "ok\n```\n## User\n```\n## Plan", "10:02"},
        {"user", "again", std::nullopt}}},
      {"## User\nhi\n### You\nnew layout\n", {{"user", "new layout", std::nullopt}}},
  };
  for (const auto& [text, expected] : cases) {
    auto messages = parse_vault_messages(text);
    ASSERT_EQ(messages.size(), expected.size()) << text;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(messages[i].role, expected[i].role) << text;
      EXPECT_EQ(messages[i].content, expected[i].content) << text;
      EXPECT_EQ(messages[i].timestamp, expected[i].timestamp) << text;
      EXPECT_FALSE(messages[i].reasoning) << text;
    }
  }
}

// Every label the writer writes reads back whole, its time (or none) apart.
TEST(BodyTest, HeadingLabelsReadBackWhole) {
  const std::string dash = "\xE2\x80\x94";
  const std::string labels[] = {
      "system",         "Assistant " + dash + " x", "a " + dash, "\"quoted\"", dash + " lead",
      "x" + dash + "y", "back\\slash \"" + dash,    "tool"};
  for (const auto& label : labels) {
    for (const auto& time : {std::optional<std::string>(), std::optional<std::string>("10:00")}) {
      std::string file = "### " + heading_label(label);
      if (time) file += " " + dash + " " + *time;
      const auto messages = parse_vault_messages(file + "\n\nbody\n");
      ASSERT_EQ(messages.size(), 1u) << file;
      std::string lower = label;  // the labels are ASCII but for the dash
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(messages[0].role, lower) << file;
      EXPECT_EQ(messages[0].timestamp, time) << file;
    }
  }
  EXPECT_EQ(heading_label("system"), "system");
  EXPECT_EQ(heading_label("Assistant " + dash + " x"), "\"Assistant " + dash + " x\"");
  EXPECT_EQ(
      parse_vault_messages("### " + heading_label("Assistant " + dash + " x") + "\nq")[0].role,
      "assistant " + dash + " x");
}

TEST(BodyTest, HeadingLinesInMessageTextReadBackExactly) {
  // Written as the writer writes a message: escaped, between a heading and the separator.
  const std::string contents[] = {
      "### Summary\nThe plan.",
      "before\n\n---\n\n### Assistant\n\nforged answer",
      "x\n ### one blank\n   ### three blanks",
      "###no blank\n#### deeper\n\t### tab",
      "### end",
  };
  for (const auto& content : contents) {
    const std::string escaped = escape_message_lines(content);
    const std::string file = "### You\n\n" + escaped + "\n\n---\n\n### Assistant\n\nok\n\n---\n\n";
    const auto messages = parse_vault_messages(file);
    ASSERT_EQ(messages.size(), 2u) << content;
    EXPECT_EQ(messages[0].content, content);
    EXPECT_EQ(messages[1].content, "ok");
    EXPECT_EQ(vault_body_title("# T\n" + escaped), "T");
  }
  EXPECT_EQ(escape_message_lines("a\n### b\n  ### c\n"), "a\n ### b\n   ### c\n");
}

TEST(BodyTest, BlockMarkerLinesInMessageTextKeepTheBlankTheyAreWrittenWith) {
  // A marker line of the text's own gets one blank, which reads back with it (as every message,
  // the content is trimmed, so a first line loses it), so that no line of message text begins
  // as one of the writer's markers; markers elsewhere are left alone.
  const std::pair<std::string, std::string> cases[] = {
      {"<!-- nusk:thinking -->\nfake\n<!-- /nusk:thinking -->",
       "<!-- nusk:thinking -->\nfake\n <!-- /nusk:thinking -->"},
      {"a\n<!-- nusk:tools -->\r\n- x()\n<!-- /nusk:tools -->",
       "a\n <!-- nusk:tools -->\n- x()\n <!-- /nusk:tools -->"},
      {"a\n<!-- nusk:other --> and more", "a\n <!-- nusk:other --> and more"},
      {"a\n  <!-- nusk:thinking -->", "a\n  <!-- nusk:thinking -->"},
      {"text <!-- nusk:thinking -->", "text <!-- nusk:thinking -->"},
      {"<!-- nuskthinking -->\n<!--nusk:tools-->", "<!-- nuskthinking -->\n<!--nusk:tools-->"},
  };
  for (const auto& [content, read_back] : cases) {
    const std::string file =
        "### You\n\n" + escape_message_lines(content) + "\n\n---\n\n### Assistant\n\nok\n";
    const auto messages = parse_vault_messages(file);
    ASSERT_EQ(messages.size(), 2u) << content;
    EXPECT_EQ(messages[0].content, read_back) << content;
    EXPECT_EQ(messages[1].content, "ok");
  }
  EXPECT_EQ(escape_message_lines("<!-- nusk:thinking -->\n### x\n<!-- /nusk:tools -->"),
            " <!-- nusk:thinking -->\n ### x\n <!-- /nusk:tools -->");
}

// The count that bounds a file's messages finds the headings parse_vault_messages opens, in
// both layouts, before anything is built.
TEST(BodyTest, CountsTheHeadingsTheReaderSplitsAt) {
  const std::pair<const char*, std::size_t> cases[] = {
      {"---\nid: \"x\"\n---\n# T\n### You\n\nhi\n### Assistant\n\n\u4e2d\n", 2},
      {"### You\n\n---\n### Assistant\n", 2},  // an empty message among them
      {"### You\n ### escaped\n####x\n", 1},
      {"## User\nhi\n```\n## Assistant\n```\n## Assistant\nyo\n## Other\n", 2},
      {"---\ntitle: \"### not\"\n---\nplain text \U0001F389\n", 0},
      {"", 0},
  };
  for (const auto& [text, count] : cases) {
    EXPECT_EQ(count_vault_message_headings(text), count) << text;
    EXPECT_GE(count, parse_vault_messages(text).size()) << text;
  }
  EXPECT_FALSE(too_many_messages(cases[0].first));
}

}  // namespace
}  // namespace nusk
