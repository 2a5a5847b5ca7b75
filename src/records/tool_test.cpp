/*
 * Checks the converters and the tool batch against literal JSON texts and small hand-made records.
 * The result tests compare whole texts, so member order, escapes and nulls count as well as
 * values. The batch tests start real threads and steer them with a condition variable or a stop
 * token, which makes the finishing order certain without timed guesses; if the batch broke its
 * promise they would hang rather than report a mismatch.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "records/tool_calls.hpp"
#include "records/tool_results.hpp"

namespace nusk::tool_record_tests {
namespace {

using nlohmann::json;

TEST(ToolResults, ObjectsAndPrettyForm) {
  // Filled by position: the second to sixth values are platform, title, path, snippet and role.
  // The first value and the score have no member in the output. In the expected text the quotes
  // and the tab are escaped while é stays as it is.
  SearchHit hit{"c", "claude", "Say \"hi\"\tnow é", "/v/a.md", "snip", "user", 1.0};
  EXPECT_EQ(tool_text(search_hits_to_tool_json({hit})),
            "[\n  {\n    \"file_path\": \"/v/a.md\",\n    \"platform\": \"claude\",\n"
            "    \"role\": \"user\",\n    \"snippet\": \"snip\",\n"
            "    \"title\": \"Say \\\"hi\\\"\\tnow é\"\n  }\n]");
  GraphNode node;
  node.id = "n";
  node.name = "Name";
  node.node_type = "entity";
  GraphExport graph{{node}, {}};
  // The three optional members left unset must appear as null, not vanish, and the empty edge list
  // is written as [].
  EXPECT_EQ(tool_text(neighbourhood_to_json(graph)),
            "{\n  \"edges\": [],\n  \"nodes\": [\n    {\n      \"entity_type\": null,\n"
            "      \"frequency\": null,\n      \"id\": \"n\",\n      \"name\": \"Name\",\n"
            "      \"node_type\": \"entity\",\n      \"platform\": null\n    }\n  ]\n}");
  ConversationRow row;
  row.title = "t";
  EXPECT_EQ(
      conversations_to_tool_json({row}).dump(),
      R"([{"created_at":null,"file_path":"","message_count":0,"model":null,"platform":"","title":"t"}])");
  // The edge is given as source, target, relation, weight, but its members come out in
  // alphabetical order, relation first.
  EXPECT_EQ(graph_edges_to_json({{"a", "b", "r", 4}}).dump(),
            R"([{"relation":"r","source":"a","target":"b","weight":4}])");
  EXPECT_TRUE(graph_nodes_by_type_to_json({node}, "topic").empty());
  // An empty type must not be compared with the node's "entity"; it switches the filter off.
  EXPECT_EQ(graph_nodes_by_type_to_json({node}, "").size(), 1u);
}

// Written straight from the graph, the text is the tree's, escapes and all.
TEST(ToolResults, NeighbourhoodTextIsTheTreesText) {
  GraphNode chinese;
  chinese.id = "对话-1";
  chinese.name = "园艺：堆肥\n与\t覆盖物";
  chinese.node_type = "conversation";
  chinese.platform = "claude";
  GraphNode accented;
  accented.id = "café\"crème\\";
  // The control character \x01 has no short escape, unlike the newline and tab above, so it tests
  // the general escape form.
  accented.name = "Crème brûlée 🍮 \x01";
  accented.node_type = "entity";
  accented.frequency = -7;
  accented.entity_type = "plat";
  GraphNode emoji;
  emoji.id = "emoji-🙂";
  emoji.name = "";
  emoji.node_type = "topic";
  // Neither form has a member for the description, so setting it must not make the texts differ.
  emoji.description = "not shown";
  const GraphExport graph{
      {chinese, accented, emoji},
      {{"对话-1", "café\"crème\\", "mentions", 3}, {"emoji-🙂", "对话-1", "belongs_to", -2}}};
  // The empty graph and the one with nodes but no edges cover the layout of empty arrays, which a
  // hand-driven writer could easily indent differently.
  for (const GraphExport& g : {graph, GraphExport{}, GraphExport{graph.nodes, {}}}) {
    EXPECT_EQ(neighbourhood_tool_text(g), tool_text(neighbourhood_to_json(g)));
  }
}

TEST(ToolResults, ContentSearchFilters) {
  std::vector<SearchHit> hits = {
      {"1", "Claude", "Rust TIPS", "/a.md", "x", "user", 0},
      {"1", "claude", "Rust tips", "/a.md", "first", "user", 0},
      {"1", "claude", "Rust tips", "/a.md", "second", "user", 0},
      {"2", "claude", "Go", "/b.md", "go", "user", 0},
      {"3", "claude", "ÜBER rust", "/c.md", "u", "user", 0},
  };
  std::set<std::string> seen;
  // Of the five hits, the first fails on "Claude" (the platform match is exact in case), the
  // second is written, the third repeats /a.md, the fourth has no "rust" in its title, and the
  // fifth is written.
  auto out = content_hits_to_tool_json(hits, "claude", "rust", seen);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["snippet"], "first");  // the platform-filtered hit did not mark /a.md
  EXPECT_EQ(out[1]["file_path"], "/c.md");
  EXPECT_EQ(seen, (std::set<std::string>{"/a.md", "/c.md"}));
  // A new set is needed: seen already holds /c.md, the one file whose title matches "über", and
  // would suppress it. The match also shows that lower-casing reaches beyond ASCII, from Ü to ü.
  std::set<std::string> fresh;
  EXPECT_EQ(content_hits_to_tool_json(hits, std::nullopt, "über", fresh).size(), 1u);
}

TEST(ToolCalls, ParsingRules) {
  auto calls = json::parse(R"([
    {"id":"a","function":{"name":"search_conversations","arguments":"{\"query\":\"x\"}"}},
    {"function":{"name":"n","arguments":""}},
    {"function":{"name":"n","arguments":"not json"}},
    {"function":{"name":"n","arguments":"{} extra"}},
    {"function":{"name":"n","arguments":" [1,2] "}},
    {"function":{"name":"n","arguments":{"kept":true}}},
    {"function":{"name":"n"}},
    "plain"
  ])");
  // One expected value per element above, by position. Trailing text after a complete value ("{}
  // extra") counts as unreadable, while surrounding spaces and an array are accepted.
  const json expected[] = {json::parse(R"({"query":"x"})"),
                           json::object(),
                           json::object(),
                           json::object(),
                           json::parse("[1,2]"),
                           json::parse(R"({"kept":true})"),
                           json::object(),
                           json::object()};
  // Both parsers have the same signature, so one loop holds them to the same rules.
  for (auto parse : {parse_tool_calls_json, parse_curator_tool_calls_json}) {
    auto got = parse(calls);
    ASSERT_EQ(got.size(), std::size(expected));
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].arguments, expected[i]) << i;
    EXPECT_EQ(got[0].id, "a");
    EXPECT_EQ(got[1].id, "");
    // The bare text "plain" still produces a call, with nothing filled in.
    EXPECT_EQ(got[7].name, "");
  }
  auto agent = parse_agent_tool_calls_json(calls, false);
  EXPECT_EQ(agent[5].arguments, json::parse(R"({"kept":true})"));
  EXPECT_EQ(agent[6].arguments, json::object());
  auto ollama = parse_agent_tool_calls_json(calls, true);
  EXPECT_EQ(ollama[5].arguments, json::parse(R"({"kept":true})"));
  // The second element's arguments are an empty text: kept as "" here, but turned into {} by the
  // parsers in the loop above.
  EXPECT_EQ(ollama[1].arguments, "");
  EXPECT_TRUE(ollama[6].arguments.is_null());
}

TEST(ToolCalls, StreamReassembly) {
  std::map<std::size_t, StreamToolCall> calls;
  // Filled in the order 1, 0 to show that the output follows the index, not the time of arrival.
  calls[1] = {"id1", "second", "{\"a\":1}"};
  calls[0] = {"id0", "first", ""};
  EXPECT_EQ(
      stream_tool_calls_to_json(calls).dump(),
      R"([{"function":{"arguments":"","name":"first"},"id":"id0","type":"function"},)"
      R"({"function":{"arguments":"{\"a\":1}","name":"second"},"id":"id1","type":"function"}])");
  std::map<std::size_t, json> details;
  // A detail that is not an object has to survive, and the gap at index 1 must leave no null in
  // the array.
  details[2] = "raw";
  details[0] = json::parse(R"({"index":0,"text":"t"})");
  EXPECT_EQ(reasoning_details_without_index(details).dump(), R"([{"text":"t"},"raw"])");
}

TEST(ToolBatch, KeepsCallOrderWhenToolsFinishOutOfOrder) {
  // The second call finishes first: the first and third wait until it has.
  std::mutex m;
  std::condition_variable cv;
  bool second_done = false;
  // Captures the locals by reference, which is sound because await_all without a token returns
  // after every run has finished.
  auto executor = [&](const std::string& name, const json& args, std::stop_token) -> std::string {
    if (name == "fails") throw std::runtime_error("disk full");
    if (name == "unknown") return "Unknown tool: " + name;
    // value() throws unless args is an object, so the calls below pass json::object() and not
    // null.
    if (args.value("fast", false)) {
      std::lock_guard lock(m);
      // Set under the lock so that a waiter cannot test the flag, miss the notification and then
      // sleep for good.
      second_done = true;
      cv.notify_all();
      return "second";
    }
    std::unique_lock lock(m);
    // The predicate covers a second call that finished before this wait began, as well as spurious
    // wakeups. Runs executed one after another would block here forever on "first", so the test
    // also proves that they overlap.
    cv.wait(lock, [&] { return second_done; });
    return name;
  };
  std::vector<ToolCall> calls = {{"1", "first", json::object()},
                                 {"2", "x", json::parse(R"({"fast":true})")},
                                 {"3", "third", json::object()},
                                 {"4", "fails", json::object()},
                                 {"5", "unknown", json::object()}};
  ToolBatch batch;
  push_tool_call_futures(batch, calls, executor);
  EXPECT_EQ(batch.await_all(),
            (std::vector<std::string>{"first", "second", "third", "Error: disk full",
                                      "Unknown tool: unknown"}));

  // second_done is still true from the first batch, so a wrongly routed first call would return
  // its own name at once instead of "recorded".
  ToolBatch curator;
  push_curator_tool_futures(
      curator, {{"1", "recommend_conversation", json::object()}, {"2", "unknown", json::object()}},
      [](const std::string&, const json&, std::stop_token) { return std::string("recorded"); },
      executor);
  EXPECT_EQ(curator.await_all(), (std::vector<std::string>{"recorded", "Unknown tool: unknown"}));
}

TEST(ToolBatch, CancelDropsTheBatch) {
  auto released = std::make_shared<std::atomic<bool>>(false);
  ToolBatch batch;
  // The flag is shared by value because a dropped run may outlive the frame that started it.
  batch.add([released](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    released->store(true);
    return std::string("late");
  });
  std::stop_source cancel;
  cancel.request_stop();
  // Cancel has fired before the wait begins, yet the run must still start and see its own stop
  // token fire: nothing else sets released, on which the loop below waits.
  EXPECT_FALSE(batch.await_all(cancel.get_token()).has_value());
  while (!released->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(Converters, AssignmentsModelIdsSummariesParams) {
  // With five conversations, 1, 3, 3 become 0, 2, 2. The values 0, 9 and -1 are out of range,
  // while 2.0 and "2" are not integers. "none" has no valid position and "odd" holds no array, so
  // neither key appears.
  auto assignments = map_topic_assignments(
      json::parse(R"({"web":[1,3,3,0,9,-1,2.0,"2"],"none":[0,"1"],"odd":"x"})"), 5);
  ASSERT_EQ(assignments.size(), 1u);
  EXPECT_EQ(assignments.at("web"), (std::vector<std::size_t>{0, 2, 2}));

  std::unordered_set<std::string> ids;
  // The repeated id collapses in the set; a number, a missing member and a bare text are passed
  // over without an error.
  collect_model_ids(json::parse(R"([{"model_id":"a"},{"model_id":"a"},{"model_id":1},{},"s"])"),
                    ids);
  EXPECT_EQ(ids, (std::unordered_set<std::string>{"a"}));

  auto summaries = summaries_by_conversation(
      {{"c", "old", "h", "p", "[]", "[]"}, {"c", "new", "h", "p2", "[\"d\"]", "[]"}});
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries.at("c").summary, "new");
  EXPECT_EQ(summaries.at("c").phase, "p2");
  EXPECT_TRUE(boxed_sql_params({}).empty());
  EXPECT_EQ(boxed_sql_params({"a", "b"}), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace nusk::tool_record_tests
