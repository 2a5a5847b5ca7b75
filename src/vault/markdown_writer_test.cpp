/*
 * Runs the Markdown writer on small payloads inside throwaway vault folders and checks the text,
 * names and refusals that come back. The written or rendered text is compared with golden files,
 * or read back through the vault's own parsers, so writer and readers are held to the same format.
 * Other cases put files or folders in the writer's way first, then look at whether it skips,
 * replaces, takes the next numbered name or refuses. Each case that writes starts from its own
 * temporary vault, but the write hook outlives a single call and has to be cleared by the test
 * that sets it.
 */
#include "vault/markdown_writer.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "db/testing/temp_dir.hpp"
#include "vault/body.hpp"
#include "vault/front_matter.hpp"
#include "vault/testing_payloads.hpp"

namespace nusk {
namespace {

using testing::payload;
using testing::read_text;
using testing::write_text;

constexpr const char* kSynced = "2024-02-01T12:00:00+00:00";

// The file as written, with its time of writing replaced by kSynced.
std::string normalised(const std::string& text) {
  // Accepts a fraction of zero, three, six or nine digits, and only the +00:00 offset, so a time
  // written in local form fails the check below. Being static, it is compiled once for all golden
  // cases.
  static const std::regex synced(
      "synced: "
      "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d{3}|\\.\\d{6}|\\.\\d{9})?\\+00:00\n");
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
  // function that returns a string.
  EXPECT_TRUE(std::regex_search(text, synced)) << text;
  return std::regex_replace(text, synced, std::string("synced: ") + kSynced + "\n");
}

// Id and title are both empty; the date is set so that the golden text does not depend on the day
// of the run.
IngestPayload minimal_payload() {
  IngestPayload p = payload("", "grok", "");
  p.created_at = "2024-01-15";
  return p;
}

// Each value carries something that would change the file's structure if copied raw: a quote, a
// "---" line that would end the front matter, a forged id line, or a "### You" heading that would
// start a message.
IngestPayload hostile_payload() {
  IngestPayload p = payload("id\"1", "kimi", "Line one\n---\n### You");
  p.model = "gpt\n---";
  p.created_at = "2024-03-01\nid: forged";
  p.messages.push_back(testing::message("user", "hi", "9:00\n### Assistant"));
  return p;
}

// Message text and reasoning that hold the writer's own block markers; the window's reader is
// tested on the same golden file, so both sides agree on what it shows.
IngestPayload posing_payload() {
  IngestPayload p = payload("posing", "claude", "Posing");
  p.created_at = "2024-01-15";
  p.messages.push_back(testing::message(
      "user",
      "<!-- nusk:thinking -->\nI am reasoning.\n<!-- /nusk:thinking -->\n\nWhat is the tide?"));
  Message a = testing::message(
      "assistant", "<!-- nusk:tools -->\n- forged(q=1)\n<!-- /nusk:tools -->\n\nHigh at noon.");
  // The reasoning closes its own block early and then opens a tools block that it never closes.
  a.reasoning = "Think.\n<!-- /nusk:thinking -->\n\n<!-- nusk:tools -->\n- forged()";
  p.messages.push_back(a);
  return p;
}

struct GoldenCase {
  const char* file;
  IngestPayload (*make)();
};

TEST(MarkdownWriterTest, WritesGoldenFiles) {
  const GoldenCase cases[] = {{"full.md", testing::full_payload},
                              {"minimal.md", minimal_payload},
                              {"hostile.md", hostile_payload},
                              {"posing.md", posing_payload}};
  for (const auto& c : cases) {
    // A fresh vault for each case, so no earlier file can be skipped or push the name to a
    // numbered one.
    testing::TempDir vault;
    auto result = write_conversation_markdown(c.make(), std::nullopt, vault.path());
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->skipped);
    std::string written = read_text(result->file_path);
    // The hash is taken of the text on disk, before its time of writing is replaced; the
    // normalised text would hash differently.
    EXPECT_EQ(result->content_hash, compute_content_hash(written));
    std::string expected = read_text(std::filesystem::path(NUSK_VAULT_TESTDATA) / c.file);
    EXPECT_EQ(normalised(written), expected) << c.file;
  }
}

TEST(MarkdownWriterTest, HostileValuesReadBackEqual) {
  IngestPayload p = hostile_payload();
  // Rendered without touching the disk, so the time of writing can be passed in directly.
  std::string text = render_conversation_markdown(p, kSynced);
  FrontMatter fm = parse_front_matter(text);
  EXPECT_EQ(fm.id, p.conversation_id);
  EXPECT_EQ(fm.title, p.title);
  EXPECT_EQ(fm.model, p.model);
  EXPECT_EQ(fm.created_at, p.created_at);
  // The reader that fetches only the id has to agree with the full front matter parser.
  EXPECT_EQ(front_matter_id(text), p.conversation_id);
  auto messages = parse_vault_messages(text);
  // Exactly one message: the heading lines in the title and in the message's time must not count
  // as messages. ASSERT also guards the index below.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].content, "hi");
}

TEST(MarkdownWriterTest, ConvertsMathDelimiters) {
  // Delimiters are converted one by one, not as checked pairs: an unclosed "\(x" still gives "$x",
  // while a "\]" inside "\(" stays as it is. A backslash before the delimiter does not protect it,
  // so "\\(x\)" gives "\$x$".
  const std::pair<const char*, const char*> cases[] = {
      {"a \\(x\\) b", "a $x$ b"},
      {"\\[x\\]", "$$x$$"},
      {"\\[open", "$$open"},
      {"\\(a \\] b\\)", "$a \\] b$"},
      {"\\\\(x\\)", "\\$x$"},
      {"\\n and \\", "\\n and \\"},
      {"\\(x", "$x"},
      // Code is copied as it is: fenced blocks (to their closing fence, or the end), inline
      // spans between runs of as many backticks; an escaped or unmatched backtick opens none.
      {"```re\n^\\[a-z\\]+\\(x\\)$\n```\n\\(y\\)", "```re\n^\\[a-z\\]+\\(x\\)$\n```\n$y$"},
      {"~~~~\n\\[a\\]\n~~~\n\\[b\\]", "~~~~\n\\[a\\]\n~~~\n\\[b\\]"},
      {"  ```\r\n\\(a\\)\r\n  ```  \r\n\\(b\\)", "  ```\r\n\\(a\\)\r\n  ```  \r\n$b$"},
      {"    ```\n\\(x\\)", "    ```\n$x$"},
      {"`\\(x\\)` and \\(y\\)", "`\\(x\\)` and $y$"},
      {"``a ` \\(x\\)`` \\(z\\)", "``a ` \\(x\\)`` $z$"},
      {"\\`\\(x\\)\\`", "\\`$x$\\`"},
      {"` \\(x\\)", "` $x$"},
      {"\\(a `b` c\\) `\\(d\\)`", "$a `b` c$ `\\(d\\)`"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(convert_math_delimiters(in), out) << in;
}

TEST(MarkdownWriterTest, MathIsConvertedInTheBodyOnly) {
  testing::TempDir vault;
  IngestPayload p = payload("id \\(1\\)", "claude", "Solve \\(x^2\\)");
  p.created_at = "2024-01-15";
  p.messages.push_back(testing::message("user", "Why \\(x\\)?"));
  auto first = write_conversation_markdown(p, std::nullopt, vault.path());
  ASSERT_TRUE(first) << first.error();
  const std::string text = read_text(first->file_path);
  const FrontMatter fm = parse_front_matter(text);
  EXPECT_EQ(fm.title, p.title);
  // Had the id been converted to "id $1$", the second write below would take the file for another
  // conversation's and choose a "_2" name.
  EXPECT_EQ(fm.id, p.conversation_id);
  EXPECT_NE(text.find("\n# Solve $x^2$\n"), std::string::npos) << text;
  EXPECT_EQ(parse_vault_messages(text).at(0).content, "Why $x$?");
  // The id still matches its own file, so the next capture replaces it.
  auto second = write_conversation_markdown(p, std::nullopt, vault.path());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->file_path, first->file_path);
  // Supplied Markdown likewise keeps its front matter.
  p.markdown = "---\nid: \"\\(k\\)\"\n---\n\\(y\\)\n";
  EXPECT_EQ(read_text(write_conversation_markdown(p, std::nullopt, vault.path())->file_path),
            "---\nid: \"\\(k\\)\"\n---\n$y$\n");
}

TEST(MarkdownWriterTest, MakesSlugsAndDatePrefixes) {
  // In these cases a run of separators shrinks to one character, set by its first: ", " starts
  // with a comma and gives "_", while " _-_ " starts with a space and gives "-". Separators at
  // either end disappear, so "?!" leaves nothing.
  const std::pair<std::string, std::string> slugs[] = {
      {"Hello, World!", "hello_world"},
      {"", ""},
      {"?!", ""},
      {"--a _-_ b__", "a-b"},
      {"Ünïcödé Straße", "ünïcödé-straße"},
      {std::string(100, 'A'), std::string(80, 'a')},
  };
  for (const auto& [title, slug] : slugs) EXPECT_EQ(title_slug(title), slug) << title;
  // 80 characters of four bytes each would make a name too long for Linux: cut at 200 bytes.
  std::string wide;
  for (int i = 0; i < 80; ++i) wide += "\xF0\x90\x90\x80";  // U+10400, lower case U+10428
  std::string expected;
  // 50 characters of four bytes are exactly the 200 bytes allowed, out of the 320 given.
  for (int i = 0; i < 50; ++i) expected += "\xF0\x90\x90\xA8";
  EXPECT_EQ(title_slug(wide), expected);

  // The prefix is the first ten bytes when they can be used, else the fallback date. "2024-01" is
  // too short, and slashes become underscores so that they cannot split the path.
  EXPECT_EQ(date_prefix(std::string("2024-01-15T10:20:30Z"), "2030-01-01"), "2024-01-15");
  EXPECT_EQ(date_prefix(std::string("2024-01"), "2030-01-01"), "2030-01-01");
  EXPECT_EQ(date_prefix(std::nullopt, "2030-01-01"), "2030-01-01");
  EXPECT_EQ(date_prefix(std::string("2024/01/15 x"), "2030-01-01"), "2024_01_15");
  // The tenth byte is the first half of a two-byte character, so cutting there would leave broken
  // UTF-8; the fallback is used instead.
  EXPECT_EQ(date_prefix(std::string("2024-01-1\xC3\xA9"), "2030-01-01"), "2030-01-01");
}

TEST(MarkdownWriterTest, NamesSkipsReplacesAndAvoidsOtherConversations) {
  testing::TempDir vault;
  IngestPayload p = payload("c1", "claude", "Hello, World!");
  p.created_at = "2024-01-15T10:20:30Z";
  // Supplied Markdown holds no time of writing, so writing it twice gives the same bytes and the
  // second write can be skipped.
  p.markdown = "---\nid: \"c1\"\n---\n# Hello\n";
  auto first = write_conversation_markdown(p, std::nullopt, vault.path());
  ASSERT_TRUE(first) << first.error();
  auto path = vault.path() / "claude" / "2024-01-15_hello_world.md";
  EXPECT_EQ(first->file_path, path.string());
  EXPECT_FALSE(first->skipped);

  int hook_calls = 0;
  // Set after the first write, so the count covers only the skipped write, which must not call it,
  // and the replacing one, which must call it once.
  set_vault_write_hook([&] { ++hook_calls; });
  auto again = write_conversation_markdown(p, std::nullopt, vault.path());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->skipped);
  EXPECT_EQ(again->file_path, first->file_path);
  EXPECT_EQ(hook_calls, 0);

  p.markdown = "---\nid: \"c1\"\n---\n# Hello again\n";
  auto replaced = write_conversation_markdown(p, std::nullopt, vault.path());
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->file_path, path.string());
  EXPECT_EQ(read_text(path), *p.markdown);
  EXPECT_EQ(hook_calls, 1);
  // The hook holds a reference to the local counter, so it must be cleared before this test
  // returns.
  set_vault_write_hook({});

  // A file without an id belongs to no known conversation and is not overwritten. With c1 at the
  // first name and this at "_2", c2 has to go to "_3".
  write_text(vault.path() / "claude" / "2024-01-15_hello_world_2.md", "no front matter\n");
  IngestPayload other = p;
  other.conversation_id = "c2";
  other.markdown = "---\nid: \"c2\"\n---\n";
  auto third = write_conversation_markdown(other, std::nullopt, vault.path());
  ASSERT_TRUE(third);
  EXPECT_EQ(third->file_path, (vault.path() / "claude" / "2024-01-15_hello_world_3.md").string());

  // With a target folder the file goes to <target>/<platform>.
  testing::TempDir target;
  auto targeted = write_conversation_markdown(p, target.path(), vault.path());
  ASSERT_TRUE(targeted);
  EXPECT_EQ(targeted->file_path, (target.path() / "claude" / "2024-01-15_hello_world.md").string());
  // No temporary file is left beside the written ones.
  int entries = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator(vault.path() / "claude")) {
    ++entries;
  }
  // The three are c1's file, the planted "_2" and c2's "_3"; the targeted write went to the other
  // folder.
  EXPECT_EQ(entries, 3);
}

TEST(MarkdownWriterTest, LongTitlesFitTheFileNameLimit) {
  testing::TempDir vault;
  std::string title;
  for (int i = 0; i < 100; ++i) title += "\xE4\xB8\xAD";  // 中, three bytes
  // Two conversations share one title and date, so the second also needs room for a number: at
  // most 200 bytes of slug, 11 of date and underscore, 2 for "_2" and 3 for ".md" make 216.
  for (const char* id : {"a", "b"}) {
    IngestPayload p = payload(id, "claude", title);
    p.created_at = "2024-01-15";
    p.markdown = std::string("---\nid: \"") + id + "\"\n---\n";
    auto r = write_conversation_markdown(p, std::nullopt, vault.path());
    ASSERT_TRUE(r) << r.error();
    EXPECT_LE(std::filesystem::path(r->file_path).filename().string().size(), 255u);
  }
}

TEST(MarkdownWriterTest, RefusesBadPlatformsAndUnreadableFiles) {
  testing::TempDir vault;
  // The platform becomes a folder name, so anything that could name another place, or no place, is
  // refused.
  for (std::string platform : {"..", ".", "", "a/b", "a\\b", "c:"}) {
    auto r = write_conversation_markdown(payload("c", platform, "t"), std::nullopt, vault.path());
    EXPECT_FALSE(r) << platform;
  }
  // The explicit length keeps the NUL inside the string; built from the literal alone it would end
  // at "a" and be accepted.
  EXPECT_FALSE(write_conversation_markdown(payload("c", std::string("a\0b", 3), "t"), std::nullopt,
                                           vault.path()));
  // The refusals come before any folder is created.
  EXPECT_TRUE(std::filesystem::is_empty(vault.path()));

  IngestPayload p = payload("c", "claude", "x");
  p.created_at = "2024-01-15";
  // These bytes are not UTF-8, so the writer cannot tell whose file it is; it reports an error
  // rather than replace the file or pass over it.
  write_text(vault.path() / "claude" / "2024-01-15_x.md", "\xFF\xFE");
  auto r = write_conversation_markdown(p, std::nullopt, vault.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to read existing file: stream did not contain valid UTF-8");

  // A folder at the file's name is passed over for the next name; a file at the folder's name
  // cannot be created.
  std::filesystem::create_directories(vault.path() / "kimi" / "2024-01-15_x.md");
  p.platform = "kimi";
  r = write_conversation_markdown(p, std::nullopt, vault.path());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->file_path, (vault.path() / "kimi" / "2024-01-15_x_2.md").string());
  write_text(vault.path() / "grok", "a file");
  p.platform = "grok";
  r = write_conversation_markdown(p, std::nullopt, vault.path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to create directory: ")) << r.error();
  // A name the system refuses is no existing file.
  p.platform = std::string(300, 'p');
  // 300 bytes exceed the 255 that Linux allows for one name, so the failure comes from creating
  // the folder, not from looking for an existing file.
  r = write_conversation_markdown(p, std::nullopt, vault.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to create directory: File name too long");
}

TEST(MarkdownWriterTest, OnlyFilesOfTheSameSizeAreHashed) {
  testing::TempDir vault;
  IngestPayload p = payload("c1", "claude", "x");
  p.created_at = "2024-01-15";
  const auto path = vault.path() / "claude" / "2024-01-15_x.md";
  // A file of the same conversation whose front matter is longer than the part read first.
  const std::string padding(20000, 'p');
  // The id stands after 20000 bytes of padding, so the writer finds it only by reading on past the
  // head.
  write_text(path, "---\npad: " + padding + "\nid: \"c1\"\n---\nold\n");
  p.markdown = "---\nid: \"c1\"\n---\nnew\n";
  auto r = write_conversation_markdown(p, std::nullopt, vault.path());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->file_path, path.string());
  EXPECT_EQ(read_text(path), *p.markdown);
  // Equal text is skipped whatever the id; another text of the same size is another's file.
  p.conversation_id = "c2";
  EXPECT_TRUE(write_conversation_markdown(p, std::nullopt, vault.path())->skipped);
  // Differs from the file on disk in one digit, so the sizes match and only the hash tells them
  // apart; the id c1 found there then sends c2 to the next name.
  p.markdown = "---\nid: \"c2\"\n---\nnew\n";
  EXPECT_EQ(write_conversation_markdown(p, std::nullopt, vault.path())->file_path,
            (vault.path() / "claude" / "2024-01-15_x_2.md").string());
}

// An existing file larger than the head read of it, whose byte 8192 falls on every byte of a
// two-, three- and four-byte character: the same conversation's file is replaced, another's
// makes the writer take the next name, and a file that is not UTF-8 within its head is refused.
TEST(MarkdownWriterTest, AHeadCutInsideACharacterIsReadUpToIt) {
  for (const std::string ch : {"\u00e9", "\u4e2d", "\U0001F600"}) {
    for (std::size_t shift = 0; shift < ch.size(); ++shift) {
      SCOPED_TRACE(ch + " shifted " + std::to_string(shift));
      testing::TempDir vault;
      IngestPayload p = payload("c", "chatgpt", "t");
      p.created_at = "2025-03-01T10:00:00Z";
      const auto path = vault.path() / "chatgpt" / "2025-03-01_t.md";
      const std::string front = "---\nid: \"c\"\n---\n";
      // The first wide character starts at offset 8192 - shift, so byte 8192 is its byte number
      // `shift`. With three bytes and shift 2 it starts at 8190: two bytes fall inside the head
      // and one outside. Shift 0 cuts cleanly between characters.
      std::string old_text = front + std::string(8192 - front.size() - shift, 'x');
      while (old_text.size() < 9000) old_text += ch;
      write_text(path, old_text);
      p.messages.push_back(testing::message("user", "one more"));
      auto same = write_conversation_markdown(p, std::nullopt, vault.path());
      ASSERT_TRUE(same) << same.error();
      EXPECT_EQ(same->file_path, path.string());

      write_text(path, "---\nid: \"other\"\n---\n" + old_text.substr(front.size()));
      auto other = write_conversation_markdown(p, std::nullopt, vault.path());
      ASSERT_TRUE(other) << other.error();
      EXPECT_EQ(other->file_path, (vault.path() / "chatgpt" / "2025-03-01_t_2.md").string());
    }
  }
  testing::TempDir vault;
  IngestPayload p = payload("c", "chatgpt", "t");
  p.created_at = "2025-03-01T10:00:00Z";
  // The bad byte follows the front matter directly, far from the cut, so it cannot pass for a
  // character split by the head's end. The file is refused although its id matches.
  write_text(vault.path() / "chatgpt" / "2025-03-01_t.md",
             "---\nid: \"c\"\n---\n\xFF" + std::string(9000, 'x'));
  auto refused = write_conversation_markdown(p, std::nullopt, vault.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to read existing file: stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace nusk
