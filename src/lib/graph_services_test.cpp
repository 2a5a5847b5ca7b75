// The agent's graph tools over a real knowledge graph: search_nodes finds what the Graph page's
// search finds, and nothing for words that no entity holds. The start-up's opening of the graph
// off the window's path: a command that comes before it has ended answers as it would have
// with the graph opened first.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/test_home.hpp"
#include "kg/database.hpp"
#include "kg/maintenance.hpp"
#include "kg/store.hpp"
#include "lib/graph_services.hpp"
#include "state/states.hpp"
#include "tools/testing.hpp"

namespace nusk::lib {
namespace {

// A graph in the test's home folder, with the search_nodes tool reading it through the same handle
// the fixture filled. Each entity is mentioned in a conversation of its own, so the conversation
// ids in an answer tell which entities the query matched.
class GraphToolsOverGraph : public tools::testing::ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    auto opened = kg_open((home() / "kg.db").string());
    ASSERT_TRUE(opened) << opened.error();
    db_ = std::make_shared<KgDatabase>(std::move(*opened));
    const std::pair<const char*, const char*> mentions[] = {
        {"rust", "c-rust"}, {"增量备份", "c-backup"}, {"café", "c-cafe"}};
    for (const auto& [entity, conversation] : mentions) {
      ASSERT_TRUE(kg_put_entity(*db_, entity, entity, {}, "tech"));
      ASSERT_TRUE(kg_put_mention(*db_, entity, conversation, conversation,
                                 "/v/" + std::string(conversation) + ".md", "claude"));
    }
    context.kg = kg_graph_store(db_);
  }

  // The query goes through the tool itself, and the ids are read back from the JSON it answers
  // with; nodes of other types are passed over.
  std::vector<std::string> conversations(const std::string& query) {
    const std::string text = call("search_nodes", {{"query", query}});
    // The answer for no match is a plain sentence, not JSON, and parsing it would throw.
    if (text == "No matching nodes found.") return {};
    std::vector<std::string> ids;
    const auto answer = nlohmann::json::parse(text);
    for (const auto& node : answer["nodes"]) {
      if (node["node_type"] == "conversation") ids.push_back(node["id"]);
    }
    return ids;
  }

  std::shared_ptr<KgDatabase> db_;
};

TEST_F(GraphToolsOverGraph, SearchNodesAnswersOnlyEntitiesThatHoldAWord) {
  // Letter case does not matter, one matching word is enough ("RUST, café" gives both
  // conversations), and a word may stand inside a name: "备份" is found in "增量备份". A query with
  // nothing but blanks and commas matches nothing, rather than everything.
  const struct {
    const char* query;
    std::vector<std::string> found;
  } cases[] = {
      {"Rust", {"c-rust"}},
      {"RUST, café", {"c-rust", "c-cafe"}},
      {"备份", {"c-backup"}},
      {"python", {}},
      {"", {}},
      {"   ,  ", {}},
  };
  // Both sides are sorted, so the cases do not depend on the order in which the tool lists its
  // nodes.
  for (const auto& c : cases) {
    auto found = conversations(c.query);
    std::ranges::sort(found);
    auto expected = c.found;
    std::ranges::sort(expected);
    EXPECT_EQ(found, expected) << c.query;
  }
  EXPECT_EQ(call("search_nodes", {{"query", "python"}}), "No matching nodes found.");
}

using GraphOpening = std::expected<std::shared_ptr<KgDatabase>, std::string>;

class GraphOpenedOffPath : public nusk::testing::TempHomeFolder {
 protected:
  GraphOpening open_graph() {
    auto opened = kg_open((home() / "kg.db").string());
    if (!opened) return std::unexpected(opened.error());
    return std::make_shared<KgDatabase>(std::move(*opened));
  }

  // A state as the start-up makes it: its reopening counted.
  std::shared_ptr<KgState> fresh_state(std::function<GraphOpening()> reopen) {
    auto state = std::make_shared<KgState>();
    // The wrapper counts a call before it passes it on. It holds the fixture by pointer, so a
    // state must not reopen after its test has ended. With an empty function, as from
    // fresh_state({}), a reopening would throw std::bad_function_call.
    state->reopen = [this, reopen = std::move(reopen)] {
      ++reopened_;
      return reopen();
    };
    return state;
  }

  std::atomic<int> reopened_ = 0;
};

TEST_F(GraphOpenedOffPath, ACommandDuringASlowOpeningWaitsAndAnswersAsWithTheGraphOpenedFirst) {
  std::string expected;
  {
    auto first = fresh_state({});
    // The handle is moved into the state, not copied, so that the end of this block closes the
    // graph before the same folder is opened again below.
    auto db = open_graph();
    ASSERT_TRUE(db) << db.error();
    for (const char* entity : {"rust", "增量备份", "café 🙂"}) {
      ASSERT_TRUE(kg_put_entity(**db, entity, entity, {}, "tech"));
      ASSERT_TRUE(kg_put_mention(**db, entity, "c-1", "c-1", "/v/c-1.md", "claude"));
    }
    **first->kg.lock() = std::move(*db);
    auto summary = kg_summary_text(*first);
    ASSERT_TRUE(summary) << summary.error();
    expected = *summary;
  }  // the graph's folder is let go

  auto state = fresh_state([this] { return open_graph(); });
  // Set from inside the opening, which runs with the state's mutex held. Waiting for it makes sure
  // that the summary is asked for while the opening is under way, not before it.
  std::promise<void> began;
  std::atomic<bool> ended = false;
  std::vector<std::string> failures;
  auto opened = open_graph_off_path(
      state,
      [&] {
        began.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto db = open_graph();
        // Set before the opening returns, and so before the mutex is released: a command that had
        // to wait for the mutex must find it true.
        ended = true;
        return db;
      },
      [&](const std::string& error) { failures.push_back(error); });
  began.get_future().wait();
  auto answer = kg_summary_text(*state);
  EXPECT_TRUE(ended);  // the command waited for the opening
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, expected);
  // Waiting here also makes the plain vector of failures fit to read, as the opening's thread has
  // finished with it by then.
  EXPECT_TRUE(opened.get());
  EXPECT_EQ(reopened_, 0);  // not opened a second time beside the first
  EXPECT_TRUE(failures.empty());
}

TEST_F(GraphOpenedOffPath, AFailedOpeningIsSaidAndCommandsAnswerAsWhenTheGraphCouldNotBeOpened) {
  const std::string full = "Failed to open KG database: IO error: No space left on device";
  auto fail = [full]() -> GraphOpening { return std::unexpected(full); };
  // Before: the start-up's own opening failed and the state was left empty.
  auto before = fresh_state(fail);
  // The state is empty, so the summary tries the reopening, which fails with the same text; that
  // text stands between the two fixed parts of the error.
  const auto expected = kg_summary_text(*before);
  ASSERT_FALSE(expected);
  EXPECT_EQ(expected.error(),
            std::string(KG_DATABASE_NOT_INITIALIZED) + ": " + full + KG_TRIED_AGAIN);

  auto state = fresh_state(fail);
  std::vector<std::string> failures;
  auto opened = open_graph_off_path(
      state,
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return fail();
      },
      [&](const std::string& error) { failures.push_back(error); });
  // The wait comes first, because the callback fills the list of failures from the opening's
  // thread.
  EXPECT_FALSE(opened.get());
  EXPECT_EQ(failures, std::vector<std::string>{full});
  // The failed opening left the state empty, so this command goes through the state's own
  // reopening, just as the one above did.
  const auto answer = kg_summary_text(*state);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), expected.error());
}

TEST_F(GraphOpenedOffPath, AGraphOpenedFirstByAnotherNeedIsKept) {
  auto state = fresh_state({});
  auto db = open_graph();
  ASSERT_TRUE(db) << db.error();
  std::atomic<int> opens = 0;
  // Declared outside the block so that its result is awaited only after the lock is released.
  // Waiting inside would never end, since the opening needs the same mutex.
  std::shared_future<bool> opened;
  {
    auto held = state->kg.lock();  // a command holds the state and opens the graph meanwhile
    opened = open_graph_off_path(
        state,
        [&]() -> GraphOpening {
          // An opening that did run would show twice: in this count, and as an error in place of a
          // graph.
          ++opens;
          return std::unexpected(std::string("opened twice"));
        },
        [](const std::string&) {});
    **held = *db;
  }
  // True although nothing was opened here, as the result says whether the state holds a graph, not
  // who opened it.
  EXPECT_TRUE(opened.get());
  EXPECT_EQ(opens, 0);
  EXPECT_EQ(***state->kg.lock(), *db);
}

}  // namespace
}  // namespace nusk::lib
