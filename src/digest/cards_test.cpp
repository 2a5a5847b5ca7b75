/*
 * Tests the digest cards against an index, a graph double and a clock supplied by the fixture.
 * Rows are written with plain SQL so that each test can set up states directly, and results are
 * read back through the public functions or, for stored columns, with SQL again. The tests cover
 * which cards are listed and in what order, how the graph completes them, what snooze and dismiss
 * store, and when the automatic pass runs.
 */
#include "digest/cards.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <utility>

#include "digest/testing.hpp"
#include "kg/locked.hpp"

namespace nusk::digest {
namespace {

// Adds short helpers to the fixture for writing digest rows and for turning results into one
// string, so that a whole list or row is compared at once.
class Cards : public testing::DigestFixture {
 protected:
  // A digest row: status, reason, is_unresolved (NULL when absent) and snoozed_until (an SQL
  // expression).
  void item(const std::string& id, const std::string& status,
            const std::string& reason = "unfinished", const std::string& unresolved = "1",
            const std::string& snoozed_until = "NULL") {
    run_sql(
        "INSERT INTO digest_items (conversation_id, status, reason, is_unresolved, "
        "snoozed_until) VALUES ('" +
        id + "', '" + status + "', '" + reason + "', " + unresolved + ", " + snoozed_until + ")");
  }
  // The listed conversation ids in order, each followed by a comma; an empty list gives "".
  std::string ids() {
    auto cards = get_digest_items(db_, graph_);
    EXPECT_TRUE(cards) << cards.error();
    std::string out;
    for (const auto& c : cards.value_or(std::vector<DigestItem>{})) out += c.conversation_id + ",";
    return out;
  }
  std::string status(const std::string& id) {
    return value(
               "SELECT status || '/' || COALESCE(snoozed_until, '-') || '/' || "
               "COALESCE(seen_at, '-') FROM digest_items WHERE conversation_id = '" +
               id + "'")
        .value_or("<none>");
  }
};

TEST_F(Cards, SelectionAndOrder) {
  add_conversation("newest", "-1 hours");
  // Two hours ago as an instant, written with an offset that sorts it first as text.
  add_conversation("offset", "-1 hours");
  run_sql(
      "UPDATE conversations SET updated_at = strftime('%Y-%m-%dT%H:%M:%S+05:00', 'now', "
      "'-2 hours', '+5 hours') WHERE conversation_id = 'offset'");
  // Without an updated_at the creation time has to place the card: three hours old, it comes after
  // "offset" and before "woke".
  add_conversation("created", "NULL");
  set_times("created", "NULL", "-3 hours");
  add_conversation("stale", "-10 minutes");
  add_conversation("woke", "-4 hours");
  add_conversation("dozing", "-4 hours");
  // Each of these has one reason to be left out, set further down: its status, a cleared
  // is_unresolved, its age, or having no time at all.
  for (const char* hidden : {"pending", "dismissed", "error", "resolved", "old", "nothing"}) {
    add_conversation(hidden, "-1 hours");
  }
  set_times("old", "-31 days", "-40 days");
  set_times("nothing", "NULL", std::string("NULL"));
  item("newest", "active");
  item("offset", "active");
  // NULL for is_unresolved must not hide the card; only the 0 of "resolved" does.
  item("created", "active", "unfinished", "NULL");
  item("stale", "active", "stale");
  // A minute past the snooze end: shown, though "T" sorts after the index's blank as text.
  item("woke", "snoozed", "unfinished", "1",
       "strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-1 minutes')");
  item("dozing", "snoozed", "unfinished", "1",
       "strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '+1 minutes')");
  item("pending", "pending");
  item("dismissed", "dismissed");
  item("error", "error");
  item("resolved", "active", "unfinished", "0");
  item("old", "active");
  item("nothing", "active");
  item("orphan", "active");  // no conversation
  // "stale" comes last although it is only ten minutes old: cards with that reason follow the
  // others, whatever their time.
  EXPECT_EQ(ids(), "newest,offset,created,woke,stale,");
}

TEST_F(Cards, EnrichedFromTheGraphInPlace) {
  // Newest first: each its own hour, so that a second passing between the rows cannot reorder
  // them.
  const std::pair<const char*, const char*> rows[] = {
      {"a", "-1 hours"}, {"b", "-2 hours"}, {"c", "-3 hours"}};
  for (const auto& [id, age] : rows) {
    add_conversation(id, age);
    item(id, "active");
  }
  run_sql("UPDATE digest_items SET summary = 'index summary' WHERE conversation_id = 'a'");
  auto& g = *graph_.graph;
  // Conversation "a" gets a value for every graph field, "b" gets dangling links and empty values,
  // and "c" gets nothing.
  g.projects_["p1"] = {"Lighthouse", "d"};
  g.links_[{"p1", "a"}] = {"design", 0};
  g.links_[{"ghost", "b"}] = {"design", 0};  // a project that no longer exists
  g.topics_ = {{"t1", "Lamps"}, {"t2", "Oil"}};
  // "t2" is linked before "t1", so the expected "Oil", "Lamps" shows link order, not the order of
  // ids or names. "t9" has no topic entry.
  g.topic_links_ = {{"t2", "a"}, {"t1", "a"}, {"t9", "b"}};
  g.summaries_["a"] = {"graph summary", "Hint A", "design", {}, {"k1"}, {}, {}};
  g.summaries_["b"] = {"graph b", "", "design", {}, {}, {}, {}};
  auto cards = get_digest_items(db_, graph_);
  ASSERT_TRUE(cards) << cards.error();
  ASSERT_EQ(cards->size(), 3u);
  const auto& a = (*cards)[0];
  EXPECT_EQ(a.project_id, "p1");
  EXPECT_EQ(a.project_name, "Lighthouse");
  EXPECT_EQ(a.topics, (std::vector<std::string>{"Oil", "Lamps"}));
  // The graph has a summary for "a" too, but the index's own is kept.
  EXPECT_EQ(a.summary, "index summary");
  EXPECT_EQ(a.project_hint, "Hint A");
  EXPECT_EQ(a.key_topics, (std::vector<std::string>{"k1"}));
  const auto& b = (*cards)[1];
  // A link to a missing project or topic leaves the field unset, as do the empty hint and the
  // empty key topics below.
  EXPECT_FALSE(b.project_id);
  EXPECT_FALSE(b.topics);
  EXPECT_EQ(b.summary, "graph b");
  EXPECT_FALSE(b.project_hint);
  EXPECT_FALSE(b.key_topics);
  const auto& c = (*cards)[2];
  EXPECT_FALSE(c.summary);

  // Failed graph reads leave their fields as the index gave them.
  g.fail = {"conversation_projects", "conversation_topics", "key_topics"};
  cards = get_digest_items(db_, graph_);
  ASSERT_TRUE(cards);
  EXPECT_FALSE((*cards)[0].project_id);
  EXPECT_FALSE((*cards)[0].topics);
  EXPECT_FALSE((*cards)[0].key_topics);
  EXPECT_EQ((*cards)[0].project_hint, "Hint A");

  // Without a graph: no cards at all, unless there are none.
  graph_.graph = nullptr;
  EXPECT_EQ(get_digest_items(db_, graph_).error(), "KG not initialized");
  graph_.poisoned = true;
  EXPECT_EQ(get_digest_items(db_, graph_).error(),
            "KG lock error: poisoned lock: another task failed inside");
  run_sql("DELETE FROM digest_items");
  // The graph is still poisoned here. An empty list must succeed anyway, and the unchanged counter
  // shows that the graph was not even asked for.
  const int taken = graph_.taken;
  EXPECT_EQ(get_digest_items(db_, graph_)->size(), 0u);
  EXPECT_EQ(graph_.taken, taken);
}

TEST_F(Cards, Actions) {
  using namespace std::chrono;
  // The extra 250 ms show that the fraction of a second survives into the snooze end.
  const SysNanos now = clock_.wall_now() + milliseconds(250);
  auto in = [&](std::int64_t seconds) {
    return format_rfc3339_utc(now + std::chrono::seconds(seconds));
  };
  struct Case {
    const char* action;
    std::optional<std::int64_t> days;
    std::expected<DigestAction, std::string> result;
  };
  // The default of 3 days is 3 * 86,400 = 259,200 seconds. 90,000 days are about 246 years and end
  // past 2262, the last year a 64-bit nanosecond count reaches. 3,000,000 days pass the bound on
  // the day count but end after the year 9999, and -1,000,000 days end before the year 0. Action
  // names are case-sensitive, and "dismiss" ignores the days.
  const Case cases[] = {
      {"snooze", std::nullopt, DigestAction{"snoozed", in(259'200)}},
      {"snooze", 1, DigestAction{"snoozed", in(86'400)}},
      {"snooze", 0, DigestAction{"snoozed", in(0)}},
      {"snooze", -2, DigestAction{"snoozed", in(-172'800)}},
      // Far ends are exact in seconds, where nanoseconds would have wrapped.
      {"snooze", 90'000, DigestAction{"snoozed", "2272-10-25T20:26:40.250+00:00"}},
      {"snooze", 3'000'000, std::unexpected("Invalid snoozeDays: 3000000")},
      {"snooze", -1'000'000, std::unexpected("Invalid snoozeDays: -1000000")},
      {"dismiss", 5, DigestAction{"dismissed", std::nullopt}},
      {"Snooze", std::nullopt, std::unexpected("Unknown action: Snooze")},
      {"", std::nullopt, std::unexpected("Unknown action: ")},
  };
  for (const auto& c : cases) {
    auto result = digest_action(c.action, c.days, now);
    ASSERT_EQ(result.has_value(), c.result.has_value()) << c.action;
    if (!result) {
      EXPECT_EQ(result.error(), c.result.error());
      continue;
    }
    // In the messages -99 stands for an absent day count.
    EXPECT_EQ(result->status, c.result->status) << c.action << " " << c.days.value_or(-99);
    EXPECT_EQ(result->snoozed_until, c.result->snoozed_until) << c.days.value_or(-99);
  }
}

TEST_F(Cards, SnoozeDismissAndSeenMarks) {
  for (const char* id : {"a", "b"}) {
    add_conversation(id, "-1 hours");
    item(id, "active");
  }
  // The count covers rows newly marked: "missing" has none, and a second call finds both already
  // seen.
  EXPECT_EQ(db_mark_digest_item_seen(db_, {"a", "b", "missing"}), 2);
  EXPECT_EQ(db_mark_digest_item_seen(db_, {"a", "b"}), 0);
  // The item was marked seen just above; the "-" expected at the end shows that snoozing clears
  // the mark.
  ASSERT_TRUE(update_digest_item(db_, "a", "snooze", 1, clock_));
  EXPECT_EQ(status("a"),
            "snoozed/" + format_rfc3339_utc(clock_.wall_now() + std::chrono::days(1)) + "/-");
  // An id without a row is no error, which is also why the bulk call below counts 3 and not 2.
  ASSERT_TRUE(update_digest_item(db_, "missing", "dismiss", std::nullopt, clock_));
  EXPECT_EQ(bulk_update_digest_items(db_, {"a", "b", "missing"}, "dismiss", std::nullopt, clock_),
            3u);
  // Only the first 12 characters, "dismissed/-/", are compared: the snooze end must be gone, while
  // seen_at is left open.
  EXPECT_EQ(status("a").substr(0, 12), "dismissed/-/");
  EXPECT_EQ(ids(), "");
  EXPECT_EQ(bulk_update_digest_items(db_, {}, "dismiss", std::nullopt, clock_), 0u);
  // The action is checked even when there is nothing to update.
  EXPECT_EQ(bulk_update_digest_items(db_, {}, "archive", std::nullopt, clock_).error(),
            "Unknown action: archive");

  // A DbState without an index. The wording differs by path: single updates report the store's own
  // message, the refresh and the pass that of db_handle. The bulk update passes over the failure
  // and answers 0.
  DbState closed;
  EXPECT_EQ(update_digest_item(closed, "a", "dismiss", std::nullopt, clock_).error(),
            "Database not initialized");
  EXPECT_EQ(bulk_update_digest_items(closed, {"a"}, "dismiss", std::nullopt, clock_), 0u);
  EXPECT_EQ(refresh_digest(closed, graph_, clock_).error(), "DB not initialized");
  EXPECT_EQ(trigger_digest_auto_pass(closed, graph_, clock_).error(), "DB not initialized");
}

TEST_F(Cards, TheAutomaticPassKeepsItsInterval) {
  add_conversation("c", "-1 hours");
  item("c", "pending");
  const std::string now = format_rfc3339_utc(clock_.wall_now());
  // No run is recorded yet, so the first pass is due; it promotes "c" and leaves the stamp that
  // the cases start from.
  EXPECT_EQ(run_digest_auto_pass(*index_, clock_).promoted, 1u);
  EXPECT_EQ(load_config()->last_digest_auto_run, now);
  struct Case {
    const char* name;
    std::function<void(AppConfig&)> settings;
    bool ran;
  };
  // The last two cases sit on either side of the default interval: exactly 10080 minutes is due,
  // 10079 is not.
  const Case cases[] = {
      {"just ran", [](AppConfig&) {}, false},
      {"interval 0", [](AppConfig& c) { c.digest_auto_run_interval_minutes = 0; }, true},
      {"unreadable stamp", [](AppConfig& c) { c.last_digest_auto_run = "yesterday"; }, true},
      {"switched off", [](AppConfig& c) { c.digest_auto_summarize = false; }, false},
      {"a week ago",
       [&](AppConfig& c) {
         c.last_digest_auto_run =
             format_rfc3339_utc(clock_.wall_now() - std::chrono::minutes(10080));
       },
       true},
      {"a minute less",
       [&](AppConfig& c) {
         c.last_digest_auto_run =
             format_rfc3339_utc(clock_.wall_now() - std::chrono::minutes(10079));
       },
       false},
  };
  for (const auto& c : cases) {
    // Each case starts from fresh settings stamped `now`, so no change carries over from the case
    // before.
    change_settings([&](AppConfig& config) {
      config = AppConfig{};
      config.last_digest_auto_run = now;
      c.settings(config);
    });
    const auto before = load_config()->last_digest_auto_run;
    EXPECT_EQ(run_digest_auto_pass(*index_, clock_).ran, c.ran) << c.name;
    // A pass that ran moves the stamp to the clock's time; one that did not must leave it alone,
    // even when the pass is switched off.
    EXPECT_EQ(load_config()->last_digest_auto_run, c.ran ? now : before) << c.name;
  }

  // A refresh promotes whatever the settings say and stamps the time.
  change_settings([](AppConfig& config) {
    config.digest_auto_summarize = false;
    config.last_digest_auto_run.reset();
  });
  // The first pass made "c" active, so it is set back to give the refresh something to promote.
  run_sql("UPDATE digest_items SET status = 'pending'");
  EXPECT_EQ(refresh_digest(db_, graph_, clock_)->size(), 1u);
  EXPECT_EQ(load_config()->last_digest_auto_run, now);

  // Asked for without a graph: refused before promoting.
  run_sql("UPDATE digest_items SET status = 'pending'");
  graph_.graph = nullptr;
  EXPECT_EQ(trigger_digest_auto_pass(db_, graph_, clock_).error(), "KG not initialized");
  // Still pending: the graph is checked before the promotion, not after it.
  EXPECT_EQ(status("c").substr(0, 8), "pending/");

  // An unreadable config.toml: the defaults decide (due), and the file is left as it was.
  const std::string garbage = "[[[";
  std::ofstream(config_path(), std::ios::trunc) << garbage;
  EXPECT_TRUE(run_digest_auto_pass(*index_, clock_).ran);
  // Read as raw bytes, since the text is not valid TOML and the point is that nothing rewrote it.
  std::stringstream kept;
  kept << std::ifstream(config_path()).rdbuf();
  EXPECT_EQ(kept.str(), garbage);
}

}  // namespace
}  // namespace nusk::digest
