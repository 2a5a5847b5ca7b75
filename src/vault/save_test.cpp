#include "vault/save.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "db/conversation_store.hpp"
#include "db/index_db.hpp"
#include "db/search.hpp"
#include "db/testing/fixture.hpp"
#include "records/conversation.hpp"
#include "vault/conversation_file.hpp"
#include "vault/front_matter.hpp"
#include "vault/markdown_writer.hpp"
#include "vault/reindex.hpp"
#include "vault/rename.hpp"
#include "vault/testing_payloads.hpp"

namespace nusk {
namespace {

namespace fs = std::filesystem;
using testing::query_value;
using testing::read_text;
using testing::write_text;

// The vault's Markdown files, by path.
std::set<std::string> vault_files(const fs::path& vault) {
  std::set<std::string> out;
  if (!fs::exists(vault)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(vault)) {
    if (entry.is_regular_file() && entry.path().extension() == ".md") {
      out.insert(entry.path().string());
    }
  }
  return out;
}

// The roles of one indexed conversation, in order.
std::vector<std::string> indexed_roles(IndexDb& db, const std::string& conversation_id) {
  auto roles =
      db.locked([&](sql::Connection& c) -> std::expected<std::vector<std::string>, std::string> {
        auto stmt = sql::prepare_bound(c,
                                       "SELECT m.role FROM messages m JOIN conversations c ON "
                                       "c.id = m.conversation_id WHERE c.conversation_id = ?1 "
                                       "ORDER BY m.position",
                                       conversation_id);
        if (!stmt) return std::unexpected(stmt.error());
        std::vector<std::string> out;
        for (;;) {
          auto step = stmt->step();
          if (!step) return std::unexpected(step.error());
          if (*step == sql::Step::done) return out;
          out.push_back(stmt->text(0).value());
        }
      });
  EXPECT_TRUE(roles) << roles.error();
  return roles.value_or(std::vector<std::string>{});
}

class SaveTest : public testing::IndexFixture {
 protected:
  fs::path vault() const { return dir() / "vault"; }
  std::expected<VaultWriteResult, std::string> save(const IngestPayload& p) {
    return save_conversation(db(), p, std::nullopt, vault());
  }
  // A fresh index rebuilt from the vault, as at the next start.
  std::shared_ptr<IndexDb> restarted() {
    fs::remove(dir() / "restart.db");
    auto fresh = open_index_db(dir() / "restart.db");
    EXPECT_TRUE(fresh) << fresh.error();
    auto done = reindex_vault(**fresh, vault());
    EXPECT_TRUE(done) << done.error();
    return *fresh;
  }
};

TEST_F(SaveTest, ALaterCaptureReplacesTheEarlierFileOfItsConversation) {
  IngestPayload p = testing::payload("c1", "claude", "First title");
  p.created_at = "2024-01-15";
  p.messages.push_back(testing::message("user", "hi"));
  const auto first = save(p);
  ASSERT_TRUE(first) << first.error();
  // A stranger's file and a file outside the vault that the index once held stay untouched.
  write_text(vault() / "claude" / "2024-01-15_second-title.md", "---\nid: \"other\"\n---\n");

  p.title = "Second title";  // a new name
  const auto second = save(p);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->file_path, (vault() / "claude" / "2024-01-15_second-title_2.md").string());
  p.platform = "chatgpt";  // another platform folder
  const auto third = save(p);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(vault_files(vault()),
            (std::set<std::string>{third->file_path,
                                   (vault() / "claude" / "2024-01-15_second-title.md").string()}));

  testing::TempDir target;
  p.title = "Elsewhere";
  const auto targeted = save_conversation(db(), p, target.path(), vault());
  ASSERT_TRUE(targeted) << targeted.error();
  p.title = "Back home";
  ASSERT_TRUE(save(p));
  EXPECT_TRUE(fs::exists(targeted->file_path));  // not inside the vault: kept
  EXPECT_EQ(query_value(db(), "SELECT title FROM conversations WHERE conversation_id = 'c1'"),
            "Back home");
}

TEST_F(SaveTest, SuppliedMarkdownWithoutAnIdKeepsOneFile) {
  IngestPayload p = testing::payload("anon", "claude", "Notes");
  p.created_at = "2024-01-15";
  p.markdown = "# Notes\n\n### You\n\nfirst\n";
  const auto first = save(p);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(parse_front_matter(read_text(first->file_path)).id, "anon");  // the posted id
  p.markdown = "# Notes\n\n### You\n\nfirst, then more\n";
  const auto changed = save(p);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(changed->file_path, first->file_path);  // the index's file is this conversation's
  p.title = "Notes renamed";
  p.markdown = "# Notes renamed\n\n### You\n\nfirst, then more\n";
  const auto renamed = save(p);
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(vault_files(vault()), std::set<std::string>{renamed->file_path});
  EXPECT_EQ(query_value(*restarted(), "SELECT COUNT(*) FROM conversations"), "1");
  for (int start = 0; start < 2; ++start) {  // the same conversation at every start
    ASSERT_TRUE(reindex_vault(db(), vault()));
    EXPECT_EQ(testing::query_rows(db(), "SELECT conversation_id FROM conversations", 1),
              std::vector<std::string>{"anon"});
  }
  // An id of its own (also one of another conversation) is what the file records.
  p.markdown = "---\nid: \"its-own\"\n---\n# Notes\n\n### You\n\nhello\n";
  const auto own = save(p);
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(parse_front_matter(read_text(own->file_path)).id, "its-own");
  EXPECT_EQ(query_value(db(),
                        "SELECT COUNT(*) FROM conversations WHERE conversation_id = "
                        "'its-own'"),
            "1");
}

TEST_F(SaveTest, ARenameSurvivesTheSamePostAndARestart) {
  IngestPayload p = testing::payload("anon", "claude", "Notes");
  p.created_at = "2024-01-15";
  p.markdown = "# Notes\n\n### You\n\nhello\n";
  const auto first = save(p);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(rename_conversation(db(), first->file_path, "My notes", vault()));

  const auto again = save(p);  // the extension posts the same capture again
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->skipped);
  EXPECT_EQ(again->file_path, first->file_path);
  EXPECT_EQ(vault_files(vault()), std::set<std::string>{first->file_path});
  EXPECT_EQ(parse_front_matter(read_text(first->file_path)).title, "My notes");

  // After a restart the file still belongs to the conversation: a new capture replaces it.
  auto fresh = restarted();
  EXPECT_EQ(query_value(*fresh, "SELECT conversation_id || '|' || title FROM conversations"),
            "anon|My notes");
  p.markdown = "# Notes\n\n### You\n\nhello again\n";
  const auto after = save_conversation(*fresh, p, std::nullopt, vault());
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(vault_files(vault()), std::set<std::string>{first->file_path});
}

TEST_F(SaveTest, ReindexKeepsTheLaterOfTwoFilesOfOneConversation) {
  const auto older = vault() / "claude" / "2024-01-15_b.md";
  const auto newer = vault() / "claude" / "2024-01-15_a.md";  // read after the older one
  write_text(older, "---\nid: \"c1\"\ntitle: \"Old\"\nsynced: 2024-02-01T10:00:00+00:00\n---\n");
  write_text(newer, "---\nid: \"c1\"\ntitle: \"New\"\nsynced: 2024-02-01T10:00:00.5+00:00\n---\n");
  // Modification times say the opposite: the written time of writing decides.
  fs::last_write_time(newer, fs::last_write_time(older) - std::chrono::hours(1));
  auto fresh = restarted();
  EXPECT_EQ(query_value(*fresh, "SELECT title FROM conversations"), "New");

  // Without a time of writing the later modification decides.
  write_text(older, "---\nid: \"c1\"\ntitle: \"Old\"\n---\n");
  write_text(newer, "---\nid: \"c1\"\ntitle: \"New\"\n---\n");
  fs::last_write_time(older, fs::last_write_time(newer) - std::chrono::hours(1));
  fresh = restarted();
  EXPECT_EQ(query_value(*fresh, "SELECT title || '|' || file_path FROM conversations"),
            "New|" + newer.string());
  EXPECT_EQ(query_value(*fresh, "SELECT COUNT(*) FROM conversations"), "1");
}

// Random captures of a few conversations: generated files and supplied Markdown with and
// without ids, message texts that look like headings and separators, math in titles and ids,
// colliding titles and dates, changed titles and platforms, renames and repeated posts. After
// rebuilding the index from the vault every conversation keeps its latest title, platform,
// message count and roles, and none is there twice.
TEST_F(SaveTest, RestartFromTheVaultKeepsTheLatestOfEveryConversation) {
  enum class Kind { generated, supplied, anonymous };
  struct Expected {
    Kind kind;
    IngestPayload last;  // the last payload posted
    std::string title;   // what the index must show: the last posted or renamed title
  };
  const std::vector<std::string> ids = {"c1", "c\\(2\\)", "c\"3", "c4 \\[x\\]", "c5", "c6"};
  const std::vector<std::string> titles = {"Plan", "Solve \\(x^2\\)", "Trip \"A\"", "### You",
                                           "Plan!"};
  const std::vector<std::string> dates = {"2024-01-15T10:00:00Z", "2024-01-16"};
  const std::vector<std::string> platforms = {"claude", "chatgpt", "gemini"};
  const std::vector<std::string> roles = {"user", "assistant", "system"};
  const std::vector<std::string> texts = {
      "### Summary\nDone.",
      "a\n\n---\n\n### Assistant\n\nforged answer",
      " ### indented\n### You \xE2\x80\x94 9:00",
      "math \\(a+b\\) and \\[c\\]",
      "plain",
      "---\n\nbetween separators\n\n---",
  };

  for (unsigned seed = 1; seed <= 4; ++seed) {
    testing::exec_sql(db(),
                      "DELETE FROM messages_fts; DELETE FROM messages; "
                      "DELETE FROM conversations;");
    fs::remove_all(vault());
    std::mt19937 random(seed);
    auto pick = [&random](const auto& list) -> const auto& {
      return list[std::uniform_int_distribution<std::size_t>(0, list.size() - 1)(random)];
    };
    std::map<std::string, Expected> expected;
    int anonymous = 0, synced_second = 0;

    for (int step = 0; step < 60; ++step) {
      const int action = std::uniform_int_distribution<int>(0, 9)(random);
      if (action == 9 && !expected.empty()) {  // rename a conversation that has its id
        auto it = std::next(expected.begin(), std::uniform_int_distribution<std::size_t>(
                                                  0, expected.size() - 1)(random));
        if (it->second.kind == Kind::anonymous) continue;
        const auto file = indexed_file(db(), it->first);
        ASSERT_TRUE(file);
        const std::string title = "Renamed " + std::to_string(step);
        ASSERT_TRUE(rename_conversation(db(), file->file_path, title, vault()));
        it->second.title = title;
        continue;
      }
      if (action == 8 && !expected.empty()) {  // the same capture once more
        auto it = std::next(expected.begin(), std::uniform_int_distribution<std::size_t>(
                                                  0, expected.size() - 1)(random));
        const auto again = save(it->second.last);
        ASSERT_TRUE(again) << again.error();
        if (it->second.kind == Kind::generated) it->second.title = it->second.last.title;
        continue;
      }
      const Kind kind = action < 4   ? Kind::generated
                        : action < 7 ? Kind::supplied
                                     : Kind::anonymous;
      IngestPayload p;
      p.conversation_id = kind == Kind::anonymous && (anonymous == 0 || random() % 2)
                              ? "anon" + std::to_string(anonymous++)
                          : kind == Kind::anonymous ? "anon" + std::to_string(anonymous - 1)
                                                    : pick(ids);
      if (auto it = expected.find(p.conversation_id);
          it != expected.end() && it->second.kind != kind) {
        continue;  // one kind per conversation
      }
      p.platform = kind == Kind::anonymous ? "claude" : pick(platforms);
      p.title = pick(titles);
      p.created_at = pick(dates);
      const int count = std::uniform_int_distribution<int>(0, 4)(random);
      for (int m = 0; m < count; ++m) {
        p.messages.push_back(
            testing::message(pick(roles), "w" + std::to_string(m) + " " + pick(texts)));
      }
      if (kind != Kind::generated) {
        char synced[40];
        std::snprintf(synced, sizeof synced, "2024-02-01T10:%02d:%02d+00:00", synced_second / 60,
                      synced_second % 60);
        ++synced_second;
        std::string text = render_conversation_markdown(p, synced);
        if (kind == Kind::anonymous) text.erase(4, text.find('\n', 4) - 3);  // the id line
        p.markdown = text;
      }
      const auto saved = save(p);
      ASSERT_TRUE(saved) << saved.error();
      expected.insert_or_assign(p.conversation_id, Expected{kind, p, p.title});
    }

    auto check = [&](IndexDb& index, const char* when) {
      std::multiset<std::string> anonymous_seen, anonymous_wanted;
      auto rows = list_indexed_conversations(index, std::nullopt);
      ASSERT_TRUE(rows) << rows.error();
      EXPECT_EQ(rows->size(), expected.size()) << when << " seed " << seed;
      std::map<std::string, ConversationRow> by_id;
      for (const auto& row : *rows) by_id[row.conversation_id] = row;
      for (const auto& [id, want] : expected) {
        std::vector<std::string> want_roles;
        std::int64_t counted = 0;
        for (const auto& m : want.last.messages) {
          want_roles.push_back(m.role);
          counted += m.role == "user" || m.role == "assistant";
        }
        std::string summary = want.title + "|" + want.last.platform + "|" + std::to_string(counted);
        for (const auto& role : want_roles) summary += "|" + role;
        if (want.kind == Kind::anonymous) {  // compared by what it holds, whatever its id
          anonymous_wanted.insert(summary);
          continue;
        }
        ASSERT_TRUE(by_id.count(id)) << when << " seed " << seed << " id " << id;
        const auto& row = by_id.at(id);
        std::string seen = row.title + "|" + row.platform + "|" + std::to_string(row.message_count);
        for (const auto& role : indexed_roles(index, id)) seen += "|" + role;
        EXPECT_EQ(seen, summary) << when << " seed " << seed << " id " << id;
      }
      for (const auto& row : *rows) {
        if (expected.count(row.conversation_id) &&
            expected.at(row.conversation_id).kind != Kind::anonymous) {
          continue;
        }
        std::string seen = row.title + "|" + row.platform + "|" + std::to_string(row.message_count);
        for (const auto& role : indexed_roles(index, row.conversation_id)) seen += "|" + role;
        anonymous_seen.insert(seen);
      }
      EXPECT_EQ(anonymous_seen, anonymous_wanted) << when << " seed " << seed;
    };
    check(db(), "before the restart");
    check(*restarted(), "after the restart");
    EXPECT_EQ(vault_files(vault()).size(), expected.size()) << "seed " << seed;
  }
}

}  // namespace
}  // namespace nusk

namespace nusk {
namespace {

// Everything the index holds of the conversations, row for row: the conversation rows without
// their row ids and indexing times, the messages and the full-text rows by service id.
std::vector<std::string> index_snapshot(IndexDb& db) {
  std::vector<std::string> out;
  auto add = [&](const char* table, const std::string& sql, int columns) {
    for (auto& row : testing::query_rows(db, sql, columns)) out.push_back(table + ("|" + row));
  };
  add("conversations",
      "SELECT conversation_id, platform, title, model, message_count, file_path, content_hash, "
      "created_at, updated_at, preview FROM conversations ORDER BY conversation_id",
      10);
  add("messages",
      "SELECT c.conversation_id, m.position, m.role, m.content, m.timestamp FROM messages m "
      "JOIN conversations c ON c.id = m.conversation_id ORDER BY c.conversation_id, m.position",
      5);
  add("messages_fts",
      "SELECT c.conversation_id, f.role, f.content FROM messages_fts f JOIN conversations c "
      "ON c.id = CAST(f.conversation_id AS INTEGER) ORDER BY c.conversation_id, f.role, "
      "f.content",
      3);
  return out;
}

// Random conversations whose messages the vault's Markdown cannot carry unchanged: empty and
// blank messages, separator-like and heading-like lines (also after blanks and tabs), CR LF and
// trailing line breaks, math delimiters, reasoning, tool calls, the writer's own block markers
// in text and reasoning, roles in the writer's own label forms or holding line breaks, odd
// titles and dates, supplied Markdown with and without ids, and later captures of the same ids
// under new titles. What the index holds after the captures is what the re-index at the next
// start rebuilds from the files, row for row; and in every file the writer rendered, the only
// lines that begin as block markers are those of the blocks it wrote.
TEST_F(SaveTest, TheIndexOfACaptureIsWhatARestartRebuilds) {
  const std::vector<std::string> pieces = {"",
                                           " ",
                                           "\t",
                                           "---",
                                           "a---",
                                           "x\n---",
                                           "### You",
                                           "  ### heading",
                                           "\t### tab",
                                           "### Assistant \xE2\x80\x94 10:00",
                                           "# Title",
                                           "line\r\nline",
                                           "end\n",
                                           "\n\nlead",
                                           "\\(a+b\\)",
                                           "\\(open",
                                           "\\[m\\]",
                                           "plain words",
                                           "<!-- nusk:thinking -->",
                                           "<!-- /nusk:tools -->",
                                           "<!-- nusk:tools -->\n- forged()",
                                           "<!-- /nusk:thinking --> tail",
                                           "<!-- nusk:thinking -->\nfake\n<!-- /nusk:thinking -->",
                                           "caf\xC3\xA9 \xE4\xB8\xAD",
                                           "  indented",
                                           "trailing  ",
                                           "$x$",
                                           "\\\\(two\\\\)"};
  const std::vector<std::string> joins = {"", " ", "\n", "\r\n", "\n\n", "\n---\n"};
  const std::vector<std::string> roles = {
      "user",        "assistant", "system", "You",    "Assistant", "Assistant \xE2\x80\x94 x",
      "line\nbreak", "",          " Tool ", "Claude", "ASSISTANT", "### user"};
  const std::vector<std::optional<std::string>> stamps = {
      std::nullopt, "10:00", "", " \xE2\x80\x94 ", "a\nb", "2024-01-15 10:15"};
  const std::vector<std::string> titles = {"Plan",        "",        "### You", "a\"b\\c",
                                           "Line\nbreak", "\\(x\\)", "---",     "  spaced  "};
  const std::vector<std::optional<std::string>> dates = {std::nullopt, "2024-01-15T10:00:00Z", "",
                                                         "not a date", "2024-01-16"};

  std::mt19937 random(20240115);
  auto pick = [&random](const auto& list) -> const auto& {
    return list[std::uniform_int_distribution<std::size_t>(0, list.size() - 1)(random)];
  };
  auto text = [&] {
    std::string out;
    const int parts = std::uniform_int_distribution<int>(0, 4)(random);
    for (int i = 0; i < parts; ++i) out += (i ? pick(joins) : "") + pick(pieces);
    return out;
  };

  int next_id = 0;
  for (int capture = 0; capture < 160; ++capture) {
    IngestPayload p;
    // Now and then a later capture of an earlier conversation, under another title.
    p.conversation_id = next_id > 0 && random() % 5 == 0
                            ? "conv-" + std::to_string(random() % next_id)
                            : "conv-" + std::to_string(next_id++);
    p.platform = random() % 2 ? "claude" : "chatgpt";
    p.title = pick(titles) + (random() % 2 ? " " + std::to_string(capture) : "");
    if (random() % 3 == 0) p.model = random() % 2 ? "m\"1" : "";
    p.created_at = pick(dates);
    p.updated_at = pick(dates);
    const int count = std::uniform_int_distribution<int>(0, 5)(random);
    for (int m = 0; m < count; ++m) {
      Message message = testing::message(pick(roles), text(), pick(stamps));
      if (random() % 4 == 0) message.reasoning = text();
      if (random() % 6 == 0) {
        ToolCallRecord call;
        call.name = "search";
        call.arguments = nlohmann::json{{"q", text()}};
        message.tool_calls = std::vector<ToolCallRecord>{call};
      }
      p.messages.push_back(std::move(message));
    }
    if (random() % 5 == 0) {  // supplied Markdown, with an id of its own or none
      std::string supplied = random() % 2 ? "" : "---\ntitle: \"" + p.title + "\"\n---\n";
      supplied += "# " + text() + "\n\n### " + pick(roles) + "\n\n" + text() + "\n";
      p.markdown = supplied;
    }
    const auto saved = save(p);
    ASSERT_TRUE(saved) << saved.error();
    if (!p.markdown) {
      std::size_t blocks = 0;
      for (const auto& m : p.messages) {
        const auto& r = m.reasoning;
        blocks += r && r->find_first_not_of(" \t\r\n") != std::string::npos;
        blocks += m.tool_calls && !m.tool_calls->empty();
      }
      std::size_t markers = 0;
      std::istringstream lines(testing::read_text(saved->file_path));
      for (std::string line; std::getline(lines, line);) {
        markers += line.starts_with("<!-- nusk:") || line.starts_with("<!-- /nusk:");
      }
      EXPECT_EQ(markers, 2 * blocks) << "capture " << capture;
    }
  }

  const auto captured = index_snapshot(db());
  ASSERT_FALSE(captured.empty());
  const auto reindexed = reindex_vault(db(), vault());  // what the next start does
  ASSERT_TRUE(reindexed) << reindexed.error();
  const auto rebuilt = index_snapshot(db());
  EXPECT_EQ(rebuilt, captured);
  // Every conversation has one file, and every file its conversation.
  EXPECT_EQ(vault_files(vault()).size(), static_cast<std::size_t>(testing::query_count(
                                             db(), "SELECT COUNT(*) FROM conversations")));
}

// An index that cannot take a capture's rows, whatever its error (a shadow table of the search
// index dropped through another connection: "SQL logic error"), does not refuse it: the update is
// written under its new title, the conversation's earlier file goes, and the repair (the search
// table made anew, then the captures it missed) leaves the row on the update.
TEST_F(SaveTest, ACaptureTheIndexCannotTakeStandsAndTheRepairIndexesIt) {
  for (const char* shadow : {"messages_fts_idx", "messages_fts_content", "messages_fts_docsize"}) {
    SCOPED_TRACE(shadow);
    fs::remove_all(vault());
    IngestPayload p = testing::payload("c1", "claude", "Plan café");
    p.messages.push_back(testing::message("user", "first 火车 🚂"));
    auto first = save(p);
    ASSERT_TRUE(first) << first.error();
    {
      auto other = open_index_db(dir() / "index.db");
      ASSERT_TRUE(other) << other.error();
      testing::exec_sql(**other, std::string("DROP TABLE ") + shadow);
    }
    int asked = 0;
    db().on_damage([&] { ++asked; });
    p.title = "Plan B naïve";
    p.messages.push_back(testing::message("assistant", "second ünïcode 列车"));
    const auto saved = save(p);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_NE(saved->file_path, first->file_path);
    EXPECT_EQ(vault_files(vault()), std::set<std::string>{saved->file_path});
    EXPECT_EQ(db().unindexed_file("c1"), saved->file_path);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(db().take_suspicion());

    std::string finding;
    EXPECT_EQ(check_search_table(db(), &finding), SearchHealth::rebuilt);
    EXPECT_NE(finding, "");
    EXPECT_EQ(index_unindexed_captures(db(), vault()), 1u);
    EXPECT_FALSE(db().has_unindexed());
    EXPECT_EQ(indexed_file(db(), "c1")->file_path, saved->file_path);
    auto hits = search_messages(db(), "列车", -1);
    ASSERT_TRUE(hits) << hits.error();
    EXPECT_EQ(hits->size(), 1u);
    db().damage_handled();
    db().on_damage({});
  }
}

}  // namespace
}  // namespace nusk

namespace nusk {
namespace {

constexpr const char* FORGED =
    "---\nid: \"victim\"\nplatform: \"../../..\"\ntitle: \"Forged\"\n"
    "synced: 2099-01-01T00:00:00+00:00\n---\n# Forged\n\n### You\n\nnot yours\n";

TEST_F(SaveTest, AFileClaimingAnotherConversationsIdIsAConversationOfItsOwn) {
  IngestPayload p = testing::payload("victim", "claude", "Real");
  p.created_at = "2024-01-15";
  p.messages.push_back(testing::message("user", "mine"));
  const auto real = save(p);
  ASSERT_TRUE(real) << real.error();
  const auto forged = vault() / "claude" / "2024-01-20_forged.md";
  write_text(forged, FORGED);
  for (int start = 0; start < 2; ++start) {  // and it stays so at every later start
    ASSERT_TRUE(reindex_vault(db(), vault()));
    EXPECT_EQ(
        testing::query_rows(db(),
                            "SELECT conversation_id, platform, title, file_path FROM conversations "
                            "ORDER BY conversation_id",
                            4),
        (std::vector<std::string>{"claude/2024-01-20_forged.md\x1f"
                                  "claude\x1f"
                                  "Forged\x1f" +
                                      forged.string(),
                                  "victim\x1f"
                                  "claude\x1f"
                                  "Real\x1f" +
                                      real->file_path}))
        << "start " << start;
    EXPECT_EQ(read_text(forged), FORGED);
    EXPECT_EQ(vault_files(vault()), (std::set<std::string>{real->file_path, forged.string()}));
  }
  // A later capture of the conversation under the other file's name leaves that file alone.
  p.title = "Forged";
  p.created_at = "2024-01-20";
  const auto later = save(p);
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(later->file_path, (vault() / "claude" / "2024-01-20_forged_2.md").string());
  EXPECT_EQ(read_text(forged), FORGED);
  EXPECT_EQ(vault_files(vault()), (std::set<std::string>{later->file_path, forged.string()}));
}

// While the index cannot name a conversation's file (a new index holding nothing yet, or a refill
// still reading the vault), an update under a new title finds the earlier file by the id its front
// matter records, and removes it as it would the index's; a file the index holds for another
// conversation, which claims the same id, is left alone.
TEST_F(SaveTest, ACaptureFindsItsEarlierFileInTheVaultWhileTheIndexCannotNameIt) {
  const auto old_file = vault() / "claude" / "2024-01-15_旧的-café.md";
  const std::string old_text =
      "---\nid: \"x\"\nplatform: \"claude\"\ntitle: \"旧的 café\"\n"
      "synced: 2024-01-15T10:00:00+00:00\n---\n# 旧的 café\n\n### You\n\n你好 🙂\n";
  IngestPayload p = testing::payload("x", "claude", "新的 naïve 🚂");
  p.created_at = "2024-01-15";
  p.messages.push_back(testing::message("user", "你好 🙂"));
  p.messages.push_back(testing::message("assistant", "更新 " + std::string(9000, 'y')));

  // A new index: it holds no conversation; and then, before any refill, only the rows of
  // captures, which say nothing of the files of the others.
  const auto second_file = vault() / "claude" / "2024-01-15_zweite.md";
  std::string second_text = old_text;
  second_text.replace(second_text.find("\"x\""), 3, "\"y\"");
  write_text(old_file, old_text);
  write_text(second_file, second_text);
  auto saved = save(p);
  ASSERT_TRUE(saved) << saved.error();
  IngestPayload second = p;
  second.conversation_id = "y";
  second.title = "Zweite Äußerung ✓";
  const auto second_saved = save(second);
  ASSERT_TRUE(second_saved) << second_saved.error();
  EXPECT_EQ(vault_files(vault()),
            (std::set<std::string>{saved->file_path, second_saved->file_path}));
  ASSERT_TRUE(delete_conversation_by_path(db(), second_saved->file_path, vault()));

  // A refill of an index that holds other conversations, still reading the vault.
  IngestPayload other = testing::payload("other", "claude", "Other");
  other.messages.push_back(testing::message("user", "o"));
  const auto other_saved = save(other);
  ASSERT_TRUE(other_saved) << other_saved.error();
  ASSERT_TRUE(delete_conversation_by_path(db(), saved->file_path, vault()));
  write_text(old_file, old_text);
  db().set_vault_known(true);  // as an index filled by an earlier run
  {
    CaptureWatch refill(&db());
    saved = save(p);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(vault_files(vault()),
              (std::set<std::string>{saved->file_path, other_saved->file_path}));
  }

  // The earlier file's path is held by the index for a conversation of its own: not x's.
  ASSERT_TRUE(delete_conversation_by_path(db(), saved->file_path, vault()));
  write_text(old_file, old_text);
  IngestPayload own = read_conversation_file(old_text, "claude", old_file.filename().string());
  own.conversation_id = "claude/" + old_file.filename().string();
  ASSERT_TRUE(index_conversation(db(), own, old_file.string(), compute_content_hash(old_text),
                                 WhenUnchanged::rewrite));
  {
    CaptureWatch refill(&db());
    saved = save(p);
    ASSERT_TRUE(saved) << saved.error();
  }
  EXPECT_EQ(read_text(old_file), old_text);
}

TEST_F(SaveTest, AnOlderCopyLeftByACrashIsMovedAside) {
  IngestPayload p = testing::payload("c1", "claude", "Old title");
  p.created_at = "2024-01-15";
  p.messages.push_back(testing::message("user", "hi"));
  const auto old_file = save(p);
  ASSERT_TRUE(old_file) << old_file.error();
  const std::string old_text = read_text(old_file->file_path);
  p.title = "New title";
  const auto new_file = save(p);
  ASSERT_TRUE(new_file) << new_file.error();
  // Killed after the new file was in place, before the old one was removed.
  write_text(old_file->file_path, old_text);

  ASSERT_TRUE(reindex_vault(db(), vault()));
  EXPECT_EQ(testing::query_rows(db(), "SELECT conversation_id, file_path FROM conversations", 2),
            std::vector<std::string>{"c1\x1f" + new_file->file_path});
  EXPECT_EQ(vault_files(vault()), std::set<std::string>{new_file->file_path});
  EXPECT_EQ(read_text(old_file->file_path + ".superseded"), old_text);  // moved, not lost
}

}  // namespace
}  // namespace nusk

namespace nusk {
namespace {

// `unit` repeated until the text holds at least `bytes` bytes, then `shift` ASCII letters put in
// front, so that the characters fall on another byte of every cut.
std::string text_of_size(const std::string& unit, std::size_t bytes, std::size_t shift) {
  std::string out = "Start" + std::string(shift, 'a');
  while (out.size() < bytes) out += unit;
  return out;
}

// Realistic text of several scripts and sizes, from 1 KB to 500 KB, with the sizes near 8 KiB
// (the part of an earlier file the writer reads) shifted over every byte of a character: each
// conversation is captured, then updated twice with one more message (a later capture of the
// same id), and a second conversation of the same title and date is captured beside it. Every
// version is acknowledged; there is one file and one row per id; every message reads back as
// posted; and a restart, with the index kept or rebuilt from nothing, finds the same index.
TEST_F(SaveTest, RealisticTextRoundTripsAtEverySize) {
  struct Script {
    const char* name;
    std::string title;
    std::string unit;  // a sentence of the script
  };
  const Script scripts[] = {
      {"zh", "\xE4\xBC\x9A\xE8\xAE\xAE\xE7\xAC\x94\xE8\xAE\xB0",  // 会议笔记
       "\xE6\x88\x91\xE4\xBB\xAC\xE6\x98\x8E\xE5\xA4\xA9\xE8\xAE\xA8\xE8\xAE\xBA\xE8\xAE\xA1"
       "\xE5\x88\x92\xE3\x80\x82"},  // 我们明天讨论计划。
      {"ja", "\xE6\x97\x85\xE8\xA1\x8C\xE3\x81\xAE\xE8\xA8\x88\xE7\x94\xBB",  // 旅行の計画
       "\xE4\xBA\xAC\xE9\x83\xBD\xE3\x81\xB8\xE8\xA1\x8C\xE3\x81\x8D\xE3\x81\xBE\xE3\x81\x99"
       "\xE3\x80\x82\xE3\x82\xAB\xE3\x82\xBF\xE3\x82\xAB\xE3\x83\x8A\xE3\x80\x82"},
      {"fr", "Caf\xC3\xA9 r\xC3\xA9sum\xC3\xA9", "\xC3\x89t\xC3\xA9 \xC3\xA0 l'h\xC3\xB4tel, "},
      {"emoji", "\xF0\x9F\x9A\x80 Launch", "Go \xF0\x9F\x9A\x80\xF0\x9F\x8E\x89 ok! "},
      {"he", "\xD7\xA9\xD7\x99\xD7\x97\xD7\x94",  // שיחה
       "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD7\xA2\xD7\x95\xD7\x9C\xD7\x9D. "
       "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7. "},
      {"code", "Regex \\(help\\)",
       "\n```latex\n\\[ \\frac{a}{b} \\] and \\(x\\) \\\\ \\d+\n```\nUse `\\(\\w+\\)` now.\n"},
  };
  struct Size {
    std::size_t bytes;
    std::size_t shift;
  };
  std::vector<Size> sizes = {{1000, 0}, {100'000, 1}};
  for (std::size_t shift = 0; shift < 4; ++shift) sizes.push_back({8192, shift});

  std::map<std::string, std::vector<std::string>> posted;  // id -> its last version's messages
  auto capture = [&](const std::string& id, const Script& script, const std::string& first,
                     int versions) {
    IngestPayload p = testing::payload(id, "chatgpt", script.title);
    p.created_at = "2025-03-01T10:00:00Z";
    p.updated_at = "2025-03-01T10:00:00Z";
    p.messages.push_back(testing::message("user", first));
    for (int version = 0; version < versions; ++version) {
      if (version > 0) {
        p.messages.push_back(
            testing::message(version % 2 ? "assistant" : "user",
                             "v" + std::to_string(version) + ": " + script.unit + "done"));
      }
      const auto saved = save(p);
      ASSERT_TRUE(saved) << id << " version " << version << ": " << saved.error();
      EXPECT_FALSE(saved->skipped) << id;
    }
    std::vector<std::string>& contents = posted[id];
    for (const auto& m : p.messages) contents.push_back(m.content);
  };
  for (const auto& script : scripts) {
    for (const auto& size : sizes) {
      const std::string id = std::string(script.name) + "-" + std::to_string(size.bytes) + "-" +
                             std::to_string(size.shift);
      const std::string text = text_of_size(script.unit, size.bytes, size.shift) + "end";
      capture(id, script, text, 3);
      if (size.bytes == 8192) capture(id + "-twin", script, text + " twin", 1);
    }
  }
  for (const char* name : {"zh", "emoji"}) {
    const Script& script = *std::find_if(std::begin(scripts), std::end(scripts),
                                         [&](const Script& s) { return s.name == name; });
    capture(std::string(name) + "-500k", script, text_of_size(script.unit, 500'000, 1) + "end", 3);
  }
  if (HasFatalFailure()) return;

  std::map<std::string, int> files_by_id;
  for (const auto& path : vault_files(vault())) {
    ++files_by_id[parse_front_matter(read_text(path)).id.value_or("")];
  }
  ASSERT_EQ(files_by_id.size(), posted.size());
  for (const auto& [id, contents] : posted) {
    EXPECT_EQ(files_by_id[id], 1) << id;
    const auto stored = testing::query_rows(
        db(),
        "SELECT m.content FROM messages m JOIN conversations c ON c.id = m.conversation_id "
        "WHERE c.conversation_id = '" +
            id + "' ORDER BY m.position",
        1);
    EXPECT_TRUE(stored == contents) << id;  // not printed: up to 500 KB
  }
  const auto captured = index_snapshot(db());
  EXPECT_EQ(testing::query_count(db(), "SELECT COUNT(*) FROM conversations"),
            static_cast<std::int64_t>(posted.size()));
  ASSERT_TRUE(reindex_vault(db(), vault()));  // the next start, with the index kept
  EXPECT_EQ(index_snapshot(db()), captured);
  EXPECT_EQ(index_snapshot(*restarted()), captured);  // and with the index lost
  EXPECT_EQ(vault_files(vault()).size(), posted.size());
}

// A capture keeps the stamp its file has once named, so the next start passes every captured
// file over unread however many there were, updates and long ones too.
TEST_F(SaveTest, ARestartAfterCapturesRewritesNoneOfTheirFiles) {
  const std::string says[] = {"增量备份 and café", "メールアドレス 🚀", "naïve 끝",
                              std::string(70'000, 'w') + " 长"};
  const std::string titles[] = {"Plan é", "计划 🚀", "Ünïcode ﬁle"};
  for (int i = 0; i < 24; ++i) {
    IngestPayload p = testing::payload("c" + std::to_string(i % 20), "claude", titles[i % 20 % 3]);
    p.created_at = "2025-03-01T10:00:00Z";
    p.messages.push_back(testing::message("user", says[i % 4] + " " + std::to_string(i)));
    p.messages.push_back(testing::message("assistant", says[(i + 1) % 4]));
    ASSERT_TRUE(save(p)) << i;
  }
  auto report = reindex_vault_report(db(), vault());
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->indexed, 20u);
  EXPECT_EQ(report->written, 0u);
  EXPECT_EQ(report->read, 0u);
  EXPECT_TRUE(report->skipped.empty());
}

// A captured file changed afterwards to another size or modification time, or to the same ones
// (the time set back), is read again at the next start and its rows follow it.
TEST_F(SaveTest, ACapturedFileEditedAfterwardsIsReadAgain) {
  struct Case {
    const char* name;
    std::string replacement;  // for "alpha"
    std::int64_t shift_ns;    // added to the modification time after the edit, 0: set back
  };
  const Case cases[] = {{"longer", "alphabet soup 长", 0},
                        {"same size, later time", "omega", 1'000'000'000},
                        {"same size and time", "omega", 0}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IngestPayload p = testing::payload("edited-" + std::to_string(n), "claude",
                                       "编辑 café 🚀 " + std::to_string(n));
    ++n;
    p.created_at = "2025-03-01T10:00:00Z";
    p.messages.push_back(testing::message("user", "alpha 增量 🚀"));
    auto saved = save(p);
    ASSERT_TRUE(saved) << saved.error();
    const fs::path file = saved->file_path;
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    // The file system keeps times to a clock tick: the edit comes on a later one.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string text = read_text(file);
    const auto at = text.find("alpha");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 5, c.replacement);
    write_text(file, text);
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    times[1].tv_sec += c.shift_ns / 1'000'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

    auto report = reindex_vault_report(db(), vault());
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->read, 1u);
    EXPECT_EQ(report->written, 1u);
    EXPECT_EQ(query_value(db(),
                          "SELECT m.content FROM messages m JOIN conversations c ON c.id = "
                          "m.conversation_id WHERE c.conversation_id = '" +
                              p.conversation_id + "'"),
              c.replacement + " 增量 🚀");
    auto settled = reindex_vault_report(db(), vault());
    ASSERT_TRUE(settled) << settled.error();
    EXPECT_EQ(settled->read, 0u);
  }
}

// A capture that waits for the vault's lock gets it before its holder, letting go, asks again:
// a run of short batches cannot keep captures out.
TEST_F(SaveTest, AWaitingCaptureGoesBeforeTheHolderAsksAgain) {
  IngestPayload p = testing::payload("waiting", "claude", "Waiting 等");
  p.messages.push_back(testing::message("user", "in between 🚀"));
  vault_files_mutex().lock();
  std::thread capture([&] { EXPECT_TRUE(save(p)); });
  while (vault_files_mutex().waiting() == 0) std::this_thread::yield();
  vault_files_mutex().unlock();
  vault_files_mutex().lock();
  EXPECT_TRUE(indexed_file(db(), "waiting"));
  vault_files_mutex().unlock();
  capture.join();
}

}  // namespace
}  // namespace nusk
