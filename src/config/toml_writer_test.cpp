/*
 * Pins the writer's output byte for byte and checks that the reader gives back what was written.
 * The layout tests compare whole documents, so a moved line or a lost blank line fails them; the
 * string cases call `toml_string` and `toml_key` directly. The last test sends one record with
 * awkward values through both directions and compares the records, not the text.
 */
#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "config/toml_reader.hpp"
#include "config/toml_writer.hpp"

namespace nusk {
namespace {

// A failed write is recorded without ending the test; the caller then compares against an empty
// text.
std::string toml_of(const AppConfig& c) {
  auto text = app_config_to_toml(c);
  EXPECT_TRUE(text);
  return text.value_or("");
}

TEST(TomlWriter, EmptyRecordIsEmptyText) { EXPECT_EQ(toml_of(AppConfig{}), ""); }

TEST(TomlWriter, DefaultLayout) {
  AppConfig c;
  c.fs_allowed_paths = std::vector<std::string>{"/home/u"};
  c.model_assignments = ModelAssignments{{"chat", {{"anthropic", "claude-sonnet-4-6"}}},
                                         {"embeddings", {{"ollama", "nomic-embed-text"}}}};
  EXPECT_EQ(toml_of(c),
            "fs_allowed_paths = [\"/home/u\"]\n"
            "\n"
            "[[model_assignments.chat]]\n"
            "provider = \"anthropic\"\n"
            "model = \"claude-sonnet-4-6\"\n"
            "\n"
            "[[model_assignments.embeddings]]\n"
            "provider = \"ollama\"\n"
            "model = \"nomic-embed-text\"\n");
}

// The fields are set in another order than the expected lines, which shows that the order comes
// from the writer and not from the assignments.
TEST(TomlWriter, PlainLinesInFieldOrderThenSections) {
  AppConfig c;
  c.idle_summarizer_auto_halt_days = -3;
  c.kb_paths = std::vector<std::string>{"D:\\notes", "b"};
  c.claude_templates = std::vector<ClaudeTemplate>{};
  c.claude_pinned_projects = std::vector<std::string>{};
  c.dark_mode = true;
  c.primary_provider = "openai";
  // The role `empty` stands second here, yet its line comes first in the output, because empty
  // lists are gathered under `[model_assignments]` ahead of the entry sections.
  c.model_assignments = ModelAssignments{{"chat", {{"p", "m"}, {"p2", "m2"}}}, {"empty", {}}};
  EXPECT_EQ(toml_of(c),
            "dark_mode = true\n"
            "claude_pinned_projects = []\n"
            "claude_templates = []\n"
            "primary_provider = \"openai\"\n"
            "kb_paths = [\n"
            "    'D:\\notes',\n"
            "    \"b\",\n"
            "]\n"
            "idle_summarizer_auto_halt_days = -3\n"
            "\n"
            "[model_assignments]\n"
            "empty = []\n"
            "\n"
            "[[model_assignments.chat]]\n"
            "provider = \"p\"\n"
            "model = \"m\"\n"
            "\n"
            "[[model_assignments.chat]]\n"
            "provider = \"p2\"\n"
            "model = \"m2\"\n");
}

// With no plain line written, the first header opens the text and gets no blank line before it.
TEST(TomlWriter, TemplatesAndEmptyMapOpenTheFile) {
  AppConfig c;
  c.claude_templates = std::vector<ClaudeTemplate>{{"a", {{"p", "r"}, {"p2", "r2"}}}, {"b", {}}};
  // A present but empty map must leave a bare header; an absent one would leave nothing.
  c.model_assignments = ModelAssignments{};
  EXPECT_EQ(toml_of(c),
            "[[claude_templates]]\n"
            "name = \"a\"\n"
            "\n"
            "[[claude_templates.entries]]\n"
            "source_project = \"p\"\n"
            "relative_path = \"r\"\n"
            "\n"
            "[[claude_templates.entries]]\n"
            "source_project = \"p2\"\n"
            "relative_path = \"r2\"\n"
            "\n"
            "[[claude_templates]]\n"
            "name = \"b\"\n"
            "entries = []\n"
            "\n"
            "[model_assignments]\n");
}

TEST(TomlWriter, StringForms) {
  // Three cases with a backslash still end up as basic strings with the backslash doubled: one
  // ends in a single quote, one holds three single quotes in a row and one holds a carriage
  // return. A literal string could carry none of them.
  struct Case {
    const char* text;
    const char* toml;
  } cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"C:\\Users\\a", "'C:\\Users\\a'"},
      {"it's C:\\x", "'''it's C:\\x'''"},
      {"'C:\\x", "'''\n'C:\\x'''"},
      {"C:\\a\nb", "'''\nC:\\a\nb'''"},
      {"C:\\x'", "\"C:\\\\x'\""},
      {"a\\'''b", "\"a\\\\'''b\""},
      {"q\"\t\x01\x7f", "\"q\\\"\\t\\u0001\\u007F\""},
      {"two\nlines \"q\"", "\"\"\"\ntwo\nlines \\\"q\\\"\"\"\""},
      {"cr\r\\", "\"cr\\r\\\\\""},
  };
  // The input is printed on failure, since the loop gives each case the same source position.
  for (const auto& c : cases) EXPECT_EQ(toml_string(c.text), c.toml) << c.text;
  EXPECT_EQ(toml_key("kg_extraction-2"), "kg_extraction-2");
  EXPECT_EQ(toml_key("a role"), "\"a role\"");
  EXPECT_EQ(toml_key(""), "\"\"");
  EXPECT_EQ(toml_key("a\nb"), "\"a\\nb\"");  // keys cannot span lines
}

TEST(TomlWriter, InvalidUtf8FailsToSerialize) {
  AppConfig c;
  // The byte 0xFF occurs in no valid UTF-8 text, so this one field is enough to make the whole
  // write fail.
  c.ollama_model = std::string("\xff");
  EXPECT_FALSE(app_config_to_toml(c));
}

// Every kind of field and awkward text reads back to the same record.
TEST(TomlWriter, RoundTripsThroughTheReader) {
  AppConfig c;
  // A present empty text must come back as present and not as absent; the false below and the
  // empty `kb_paths` test the same for their types.
  c.openai_api_key = "";
  c.auto_launch = false;
  c.dark_mode = true;
  c.ollama_model = "llama3:8b";
  // Holds a backslash and a line feed but no control that a literal forbids, so it is written
  // between triple single quotes with its tab raw.
  c.ollama_embed_model = "line\nbreak 'q' \"dq\" \\ tab\t";
  c.privacy_mode = "restricted";
  // The second path begins with a single quote, so it needs the extra line feed after the opening
  // quotes, which the reader has to drop again.
  c.claude_scan_paths = std::vector<std::string>{"C:\\a", "'x'\\", "", "é\u2014\U0001F600"};
  c.claude_pinned_projects = std::vector<std::string>{"one"};
  c.claude_templates = std::vector<ClaudeTemplate>{{"t\\", {{"p", "r"}}}, {"", {}}};
  // Two equal entries under `chat` must both survive. The other roles need quoted keys, both in
  // `role = []` lines and in section headers.
  c.model_assignments = ModelAssignments{{"chat", {{"a", "b"}, {"a", "b"}}},
                                         {"with space", {}},
                                         {"", {{"x", "y"}}},
                                         {"\"", {}},
                                         {"two\nlines", {}},
                                         {"new\nline", {{"p", "m"}}}};
  c.primary_provider = "anthropic";
  c.kb_paths = std::vector<std::string>{};
  c.fs_allowed_paths = std::vector<std::string>{"/h", "\\\\server\\share"};
  c.digest_auto_summarize = true;
  c.last_digest_auto_run = "2026-01-01T00:00:00Z";
  // This and the INT64_MAX below are the ends of the signed 64-bit range that TOML integers cover.
  c.digest_auto_run_interval_minutes = INT64_MIN;
  c.obsidian_vault_path = "/v";
  c.obsidian_auto_sync = false;
  c.obsidian_last_sync_at = "x";
  c.idle_summarizer_halted = true;
  c.idle_summarizer_halted_at = "y";
  c.idle_summarizer_auto_halt_days = INT64_MAX;
  auto text = app_config_to_toml(c);
  // Ends the test on failure, because the next line dereferences the result.
  ASSERT_TRUE(text);
  auto back = app_config_from_toml(*text);
  ASSERT_TRUE(back) << *text << back.error().reason;
  EXPECT_EQ(*back, c) << *text;
}

}  // namespace
}  // namespace nusk
