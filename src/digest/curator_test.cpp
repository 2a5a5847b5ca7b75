/*
 * Drives whole curator runs against a scripted provider server, a recorded clock and a small tool
 * registry. A test sets the keys, scripts replies for a request path, calls run() and then checks
 * the requests the server received, the waits the clock recorded, the events and the result. The
 * provider, index, graph and clock fixtures come from DigestFixture and last for one test, so a
 * test that runs the curator twice must clear events_ or measure from the earlier count. Tools may
 * finish on several threads, which is why ran_ and events_ are filled under locks.
 */
#include "digest/curator.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "digest/testing.hpp"
#include "fake_provider.hpp"
#include "records/events.hpp"

namespace nusk::digest {
namespace {

using nlohmann::json;
using nusk::testing::FakeToolCall;
using nusk::testing::RecordedRequest;
using nusk::testing::Reply;
using namespace std::chrono_literals;

// The registry as the curator sees it: the four conversation tools and a file tool it does not
// offer. Each answers "<name>:<arguments>", after "delay_ms" when the arguments give one.
chat::ToolBox test_registry(std::vector<std::string>* ran) {
  // Names and both schema lists are filled in the same order, which is the order the first test
  // expects in the offered tools. The fifth entry, read_file, is there to show that the curator
  // filters the registry.
  chat::ToolBox box;
  for (const char* name : {"search_conversations", "read_conversation", "list_conversations",
                           "recommend_conversation", "read_file"}) {
    box.names.push_back(name);
    const json schema = {{"type", "object"}, {"properties", json::object()}};
    box.openai_tools.push_back(
        {{"type", "function"}, {"function", {{"name", name}, {"parameters", schema}}}});
    box.anthropic_tools.push_back({{"name", name}, {"input_schema", schema}});
  }
  // Shared ownership keeps the lambda copyable, since a std::mutex cannot be copied, and makes its
  // copies lock the same mutex.
  auto mutex = std::make_shared<std::mutex>();
  box.execute = [ran, mutex](const std::string& name, const json& arguments,
                             const chat::ToolEnvironment&, std::stop_token) {
    // The wait comes before the lock is taken, so calls running side by side overlap, and ran
    // records the order in which they finish instead of the order in which they were asked for.
    if (arguments.contains("delay_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(arguments["delay_ms"].get<int>()));
    }
    {
      std::lock_guard lock(*mutex);
      ran->push_back(name);
    }
    // The answer echoes the arguments, so a result can be matched to its call: an empty object
    // gives "list_conversations:{}".
    return name + ":" + arguments.dump();
  };
  return box;
}

// Keeps the curator's environment together with the records of what a run did. curator_ holds
// pointers to env_ and clock_, so a change to env_ in the middle of a test applies to the next
// run.
class Curator : public testing::DigestFixture {
 protected:
  void SetUp() override {
    DigestFixture::SetUp();
    // Each request for tools builds a new registry, but all of them append to the one ran_. The
    // flag passed in is ignored.
    env_.tools = [this](bool) { return test_registry(&ran_); };
    curator_.chat = &env_;
    curator_.clock = &clock_;
    // Payloads are parsed on arrival, so one that is not valid JSON throws here instead of
    // reaching a later comparison.
    curator_.emit = [this](std::string_view event, std::string payload) {
      std::lock_guard lock(events_mutex_);
      events_.emplace_back(std::string(event), json::parse(payload));
    };
  }

  // Sets all three keys and the privacy mode at once, so a key not given again is removed. An
  // empty string is stored as such and differs from nullopt, which lets a test check that the
  // choice treats both as absent.
  void keys(std::optional<std::string> openai, std::optional<std::string> anthropic,
            std::optional<std::string> openrouter, bool restricted = false) {
    change_settings([&](AppConfig& c) {
      c.openai_api_key = openai;
      c.anthropic_api_key = anthropic;
      c.openrouter_api_key = openrouter;
      c.privacy_mode = restricted ? std::optional<std::string>("restricted") : std::nullopt;
    });
  }

  // The project id is fixed as "p1", the id under which the link test stores its links. The
  // description can be replaced to check the text used when it is empty.
  std::expected<ProjectRecommendations, std::string> run(const std::string& description = "Lamps") {
    return suggest_project_conversations_llm(curator_, db_, graph_, "p1", "Lighthouse",
                                             description);
  }

  // "stage/iteration" or "stage:tool/iteration" of each event, all "suggest-progress".
  std::vector<std::string> stages() {
    std::lock_guard lock(events_mutex_);
    std::vector<std::string> out;
    // Retry notices carry their text in tool_name, so they show up as "tool_call:Rate limited,
    // retry 1/3 in 5s.../1", next to real tool calls.
    for (const auto& [name, payload] : events_) {
      EXPECT_EQ(name, "suggest-progress");
      std::string s = payload["stage"].get<std::string>();
      if (payload.contains("tool_name")) s += ":" + payload["tool_name"].get<std::string>();
      out.push_back(s + "/" + std::to_string(payload["iteration"].get<int>()));
    }
    return out;
  }

  CuratorEnv curator_;
  std::vector<std::string> ran_;
  std::mutex events_mutex_;
  // Grows across the runs of one test; clear it before a run whose stages are to be checked from
  // the start.
  std::vector<std::pair<std::string, json>> events_;
};

// The call has no arguments, so its result is predictable and it runs without delay.
const FakeToolCall LIST{"t1", "list_conversations", json::object()};

// The model asks for a tool in every reply, so nothing but the request limit can end this run.
TEST_F(Curator, OpenAiDialectStopsAfterFifteenRequests) {
  keys("sk-openai", "sk-ant", std::nullopt);
  // One scripted reply serves all fifteen requests: the server goes on repeating the last one of
  // its script.
  server_.script("/v1/chat/completions", {nusk::testing::openai_message("", {LIST})});
  auto result = run("");
  ASSERT_TRUE(result) << result.error();
  // No reply had any closing text, so the summary is the fixed sentence.
  EXPECT_EQ(result->summary, "Finished analyzing conversations.");
  const auto requests = server_.requests_to("/v1/chat/completions");
  ASSERT_EQ(requests.size(), 15u);
  const auto first = requests[0].json();
  EXPECT_EQ(first["model"], "gpt-4o");
  EXPECT_EQ(first["stream"], false);
  EXPECT_FALSE(first.contains("max_tokens"));
  EXPECT_FALSE(first.contains("provider"));
  // The first request forces the listing tool, and later ones leave the choice to the model.
  EXPECT_EQ(first["tool_choice"],
            (json{{"type", "function"}, {"function", {{"name", "list_conversations"}}}}));
  EXPECT_EQ(requests[1].json()["tool_choice"], "auto");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-openai");
  EXPECT_EQ(requests[0].header("x-title"), "");
  // Only the four conversation tools are offered.
  std::vector<std::string> offered;
  for (const auto& tool : first["tools"]) offered.push_back(tool["function"]["name"]);
  EXPECT_EQ(offered, (std::vector<std::string>{"search_conversations", "read_conversation",
                                               "list_conversations", "recommend_conversation"}));
  const std::string system = first["messages"][0]["content"];
  EXPECT_TRUE(
      system.starts_with("You are a project curator for Nusk, a personal AI conversation "
                         "archive.\n\nProject: \"Lighthouse\"\nDescription: \"No "
                         "description provided\"\n\nYour task: "));
  EXPECT_EQ(first["messages"][1],
            (json{{"role", "user"},
                  {"content", "Find conversations relevant to this project and recommend them."}}));
  // The second request carries the first turn's assistant message and its tool result.
  const auto second = requests[1].json()["messages"];
  // Index 0 is the system prompt and 1 the user's request, so the first turn's assistant message
  // is at 2 and its tool result at 3.
  EXPECT_EQ(second[2]["tool_calls"][0]["id"], "t1");
  EXPECT_EQ(second[3],
            (json{{"role", "tool"}, {"tool_call_id", "t1"}, {"content", "list_conversations:{}"}}));
  // Three seconds between requests, on the run's clock.
  EXPECT_EQ(clock_.sleeps(), std::vector<std::chrono::milliseconds>(14, 3s));
  const auto s = stages();
  EXPECT_EQ(s.front(), "thinking/1");
  EXPECT_EQ(s[1], "tool_call:list_conversations/1");
  // At the limit the closing event carries the counter one past the last request, 16, although no
  // sixteenth request is sent.
  EXPECT_EQ(s.back(), "done/16");
  EXPECT_EQ(std::count(s.begin(), s.end(), "thinking/15"), 1);
}

// One turn with six calls covers tools that finish out of order, both kinds of recommendation and
// a name that was not offered. The results must still line up with the calls.
TEST_F(Curator, AnthropicDialectKeepsBlocksAndAnswersInCallOrder) {
  keys(std::nullopt, "sk-ant", std::nullopt);
  add_conversation("c1", "-1 hours");
  // The index holds a single conversation, so the query needs no filter to return its path.
  const std::string path = value("SELECT file_path FROM conversations").value();
  // The first two calls are slowed by 300 and 150 ms, so the third finishes first. u4 names an
  // indexed file, u5 a path that is not in the index and no title, and u6 a tool that is in the
  // registry but not offered.
  const std::vector<FakeToolCall> calls = {
      {"u1", "list_conversations", {{"delay_ms", 300}}},
      {"u2", "search_conversations", {{"delay_ms", 150}}},
      {"u3", "read_conversation", {{"file_path", path}}},
      {"u4", "recommend_conversation", {{"file_path", path}, {"title", "Lamps"}, {"reason", "r"}}},
      {"u5", "recommend_conversation", {{"file_path", "/nowhere.md"}}},
      {"u6", "read_file", {{"path", "/etc/passwd"}}},
  };
  auto turn = nusk::testing::anthropic_message("Looking.", calls);
  server_.script("/v1/messages", {turn, nusk::testing::anthropic_message("All found.", {})});
  auto result = run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->summary, "All found.");
  // Both recommendations are kept. The path that matches no conversation gets an empty id instead
  // of being dropped.
  ASSERT_EQ(result->recommendations.size(), 2u);
  EXPECT_EQ(result->recommendations[0].conversation_id, "c1");
  EXPECT_EQ(result->recommendations[0].title, "Lamps");
  EXPECT_EQ(result->recommendations[1].conversation_id, "");
  // This is the order of finishing: no delay, 150 ms, 300 ms. The recommendations and read_file
  // are missing because they never reach the registry's execute.
  EXPECT_EQ(ran_, (std::vector<std::string>{"read_conversation", "search_conversations",
                                            "list_conversations"}));

  const auto requests = server_.requests_to("/v1/messages");
  ASSERT_EQ(requests.size(), 2u);
  const auto first = requests[0].json();
  EXPECT_EQ(first["max_tokens"], 4096);
  EXPECT_EQ(first["model"], "claude-sonnet-4-6");
  EXPECT_TRUE(first["system"].get<std::string>().find("Description: \"Lamps\"") !=
              std::string::npos);
  EXPECT_EQ(first["messages"].size(), 1u);
  EXPECT_EQ(requests[0].header("x-api-key"), "sk-ant");
  const auto after = requests[1].json()["messages"];
  EXPECT_EQ(after[1]["role"], "assistant");
  EXPECT_EQ(after[1]["content"][0], (json{{"type", "text"}, {"text", "Looking."}}));
  // One text block and six tool uses go back to the model, seven blocks in all.
  EXPECT_EQ(after[1]["content"].size(), 7u);
  const auto results = after[2]["content"];
  ASSERT_EQ(results.size(), 6u);
  // The null entry skips the comparison for read_conversation, whose answer contains the path read
  // from the index.
  const char* texts[] = {"list_conversations:{\"delay_ms\":300}",
                         "search_conversations:{\"delay_ms\":150}",
                         nullptr,
                         "Recommendation recorded: Lamps",
                         "Recommendation recorded: ",
                         "Unknown tool: read_file"};
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Results follow the order of the calls although the tools finished in reverse.
    EXPECT_EQ(results[i]["tool_use_id"], calls[i].id);
    if (texts[i]) {
      EXPECT_EQ(results[i]["content"], texts[i]) << i;
    }
  }
  // The pause between requests belongs to the OpenAI-compatible dialect, so two requests here
  // leave no sleeps.
  EXPECT_TRUE(clock_.sleeps().empty());
  const auto s = stages();
  // The run ends on a reply without calls, so "done" carries the number of that request, 2, unlike
  // the run that hits the limit.
  EXPECT_EQ(s, (std::vector<std::string>{
                   "thinking/1", "tool_call:list_conversations/1",
                   "tool_call:search_conversations/1", "tool_call:read_conversation/1",
                   "tool_call:recommend_conversation/1", "tool_call:recommend_conversation/1",
                   "tool_call:read_file/1", "thinking/2", "done/2"}));
  {
    std::lock_guard lock(events_mutex_);
    // In this dialect the tool event leaves the arguments out; the OpenAI-compatible dialect
    // includes them, as the closed index test checks.
    EXPECT_FALSE(events_[1].second.contains("tool_arguments"));
  }

  // Tool uses with another stop reason still run, and end the run.
  auto end_turn = nusk::testing::anthropic_message("", {calls[3]});
  // The helper's reply is taken apart and sent again with only its stop reason changed, so the
  // calls in it stay valid.
  auto reply = json::parse(end_turn.body[0].bytes);
  reply["stop_reason"] = "end_turn";
  end_turn.body[0].bytes = reply.dump();
  server_.script("/v1/messages", {end_turn});
  result = run();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->summary, "Finished analyzing conversations.");
  // One recommendation, not three: nothing is carried over from the run before.
  EXPECT_EQ(result->recommendations.size(), 1u);
}

TEST_F(Curator, OpenAiDialectRetriesRateLimitsAndTransportFailures) {
  keys("sk-openai", std::nullopt, std::nullopt);
  const auto done = nusk::testing::openai_message("Nothing here.", {});
  // Three refusals use up the retries, and the fourth request gets the answer. All four belong to
  // one turn, so every event carries iteration 1.
  server_.script("/v1/chat/completions",
                 {Reply::text(429, "a"), Reply::text(429, "b"), Reply::text(429, "c"), done});
  auto result = run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->summary, "Nothing here.");
  EXPECT_TRUE(result->recommendations.empty());
  // Only the retry waits appear. The 3 second pause is absent since the run needs a single turn.
  EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::milliseconds>{5s, 10s, 15s}));
  EXPECT_EQ(stages(),
            (std::vector<std::string>{"thinking/1", "tool_call:Rate limited, retry 1/3 in 5s.../1",
                                      "tool_call:Rate limited, retry 2/3 in 10s.../1",
                                      "tool_call:Rate limited, retry 3/3 in 15s.../1", "done/1"}));

  // A hang and two rate limits use the three retries; the next rate limit fails the turn.
  events_.clear();
  const std::string body(2000, 'x');
  // Timeouts and rate limits draw on the same count: the hang is retry 1, the two short refusals
  // lead to retries 2 and 3, and the fourth reply is final.
  server_.script("/v1/chat/completions", {Reply::hanging(), Reply::text(429, "r"),
                                          Reply::text(429, "r"), Reply::text(429, body)});
  result = run();
  ASSERT_FALSE(result);
  // The 2000 byte body is cut to its first 500 bytes in the error.
  EXPECT_EQ(result.error(), "API error (429 Too Many Requests): " + body.substr(0, 500));
  auto s = stages();
  EXPECT_EQ(s[1], "tool_call:Connection error, retry 1/3 in 5s.../1");
  EXPECT_NE(s.back().substr(0, 4), "done");

  // A provider that cannot be reached: three retries, then the failure with its causes.
  std::string closed;
  {
    // The server exists just long enough to be given an address; when the block ends nothing
    // listens there and connections are refused.
    nusk::testing::FakeHttpServer gone;
    closed = gone.base_url();
  }
  env_.endpoints = http::Endpoints::all_at(closed);
  // The clock keeps the waits of the earlier runs, so the new ones are counted from here.
  const auto slept = clock_.sleeps().size();
  result = run();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Request failed: ")) << result.error();
  EXPECT_NE(result.error().find(" \u2014 caused by: Connection refused"), std::string::npos)
      << result.error();
  EXPECT_TRUE(result.error().ends_with(" [CONNECTION]")) << result.error();
  const auto sleeps = clock_.sleeps();
  EXPECT_EQ(std::vector<std::chrono::milliseconds>(sleeps.begin() + slept, sleeps.end()),
            (std::vector<std::chrono::milliseconds>{5s, 10s, 15s}));
  // Points the environment back at the live server for the part below.
  env_.endpoints = http::Endpoints::all_at(server_.base_url());

  // The Anthropic dialect never retries.
  keys(std::nullopt, "sk-ant", std::nullopt);
  // A second reply is scripted so that a retry would find one; the count of 1 shows that none was
  // made.
  server_.script("/v1/messages", {Reply::text(429, "slow"), done});
  EXPECT_EQ(run().error(), "API error (429 Too Many Requests): slow");
  EXPECT_EQ(server_.count_to("/v1/messages"), 1u);
}

TEST_F(Curator, ProviderChoiceAndRestrictedMode) {
  const auto done = nusk::testing::openai_message("ok", {});
  // Both OpenAI-compatible paths are scripted, so a wrong choice would get an answer too and is
  // caught by the request count on the OpenRouter path.
  server_.script("/api/v1/chat/completions", {done});
  server_.script("/v1/chat/completions", {done});
  keys("sk-openai", "sk-ant", "sk-or", true);
  ASSERT_TRUE(run());
  auto sent = server_.requests_to("/api/v1/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json()["model"], "anthropic/claude-sonnet-4-6");
  // Restricted mode adds the routing preference to the body; the ordinary request in the first
  // test has no "provider" member.
  EXPECT_EQ(sent[0].json()["provider"], (json{{"zdr", true}}));
  EXPECT_EQ(sent[0].header("x-title"), "Nusk");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer sk-or");

  keys("", "sk-ant", std::nullopt);  // an empty OpenAI key passes the choice on
  server_.script("/v1/messages", {nusk::testing::anthropic_message("a", {})});
  ASSERT_TRUE(run());
  EXPECT_EQ(server_.count_to("/v1/messages"), 1u);

  events_.clear();
  // Two usable keys are set, but restricted mode accepts neither. The run fails before its first
  // "thinking" event, so no stage is recorded.
  keys("sk-openai", "sk-ant", std::nullopt, true);
  EXPECT_EQ(run().error(), "No API key configured. Set a provider key in Settings.");
  EXPECT_TRUE(stages().empty());
}

TEST_F(Curator, LinkedTitlesAndClosedStores) {
  keys("sk-openai", std::nullopt, std::nullopt);
  add_conversation("c1", "-1 hours");
  add_conversation("c2", "-2 hours");
  graph_.graph->links_[{"p1", "c1"}] = {"design", 0};
  // This link points to a conversation the index does not know. It has no title, so the prompt
  // must end with the title of c1 alone.
  graph_.graph->links_[{"p1", "unindexed"}] = {"design", 1};
  server_.script("/v1/chat/completions", {nusk::testing::openai_message("none", {})});
  ASSERT_TRUE(run());
  // The server keeps earlier requests, so the last one is the one that belongs to this run.
  const std::string system =
      server_.requests_to("/v1/chat/completions").back().json()["messages"][0]["content"];
  EXPECT_TRUE(system.ends_with(
      "\n\nThe following conversations are ALREADY linked to this project \u2014 do NOT "
      "recommend them again:\n- Title c1"));

  // No graph: no linked section, no error; a poisoned one fails the run.
  graph_.graph = nullptr;
  // The last scripted reply still answers here, so no new script is needed.
  ASSERT_TRUE(run());
  EXPECT_TRUE(server_.requests_to("/v1/chat/completions")
                  .back()
                  .json()["messages"][0]["content"]
                  .get<std::string>()
                  .ends_with("verify when unsure."));
  graph_.poisoned = true;
  EXPECT_EQ(run().error(), "KG lock: poisoned lock: another task failed inside");
  graph_.poisoned = false;

  // The index closed when a turn asks for tools: the run fails after the turn's events.
  events_.clear();
  **db_.db.lock() = std::nullopt;
  server_.script("/v1/chat/completions", {nusk::testing::openai_message("", {LIST})});
  EXPECT_EQ(run().error(), "DB not initialized");
  // The turn is announced before its tools need the index, so both events are present and "done"
  // is not.
  EXPECT_EQ(stages(), (std::vector<std::string>{"thinking/1", "tool_call:list_conversations/1"}));
  {
    std::lock_guard lock(events_mutex_);
    EXPECT_EQ(events_[1].second["tool_arguments"], json::object());
  }
}

}  // namespace
}  // namespace nusk::digest
