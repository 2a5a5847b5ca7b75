/*
 * Runs run_agent against a scripted HTTP server in the wire format of four provider kinds and
 * checks three things: the requests sent, the progress events emitted and the result or error text
 * returned. A test scripts the replies for a provider's path, builds a request from a table entry
 * and starts the run, which reads env_ and the fixture's stores, consent state and cancel
 * registry. Tests that cancel put the run on a second thread and wait for a recorded event or a
 * logged request first, because an entry can only be cancelled once the run has registered it.
 * Tests that need other time limits point env_.client at a local client and point it back to
 * client_ before that client goes out of scope.
 */
#include <future>
#include <thread>

#include "chat/agent.hpp"
#include "chat/prompts.hpp"
#include "chat/testing.hpp"
#include "config/paths.hpp"
#include "db/index_db.hpp"
#include "state/states.hpp"
#include "records/agent.hpp"

namespace nusk::chat::testing {
namespace {

using nusk::testing::ANTHROPIC_MESSAGES_PATH;
using nusk::testing::OLLAMA_CHAT_PATH;
using nusk::testing::OPENAI_CHAT_PATH;
using nusk::testing::OPENROUTER_CHAT_PATH;

// One provider kind as the tests drive it.
struct Kind {
  const char* platform;
  const char* model;
  const char* path;
  // False means the whole answer comes in one body, so such a run reports no delta events, only
  // its stages and the final content.
  bool streams;

  // Builds a scripted reply in the wire format of this kind, so a test can state text, reasoning
  // and tool calls once and loop over the kinds. The gap is the pause between the pieces of a
  // streamed reply.
  Reply answer(const std::vector<std::string>& text, const std::vector<std::string>& reasoning = {},
               const std::vector<FakeToolCall>& calls = {},
               std::chrono::milliseconds gap = 0ms) const {
    const std::string p = platform;
    if (p == "anthropic") return nusk::testing::anthropic_stream(text, reasoning, calls, gap);
    // Ollama's reply is a single body: the text pieces are joined and both reasoning and gap are
    // dropped. A test that passes reasoning must therefore not expect it back from this kind.
    if (p == "ollama") {
      std::string joined;
      for (const auto& t : text) joined += t;
      return nusk::testing::ollama_reply(joined, calls);
    }
    // OpenAI and OpenRouter share one stream format, so whatever is neither Anthropic nor Ollama
    // ends here.
    return nusk::testing::openai_stream(text, reasoning, calls, gap);
  }
};

// Tests pick entries by position as well as looping over them: 0 is OpenAI, 1 OpenRouter, 2
// Anthropic, 3 Ollama. Reordering the table would pair their expected bodies and error prefixes
// with the wrong provider.
const Kind KINDS[] = {
    {"openai", "gpt-4o", OPENAI_CHAT_PATH, true},
    {"openrouter", "vendor/model", OPENROUTER_CHAT_PATH, true},
    {"anthropic", "claude-3-5-sonnet", ANTHROPIC_MESSAGES_PATH, true},
    {"ollama", "llama3", OLLAMA_CHAT_PATH, false},
};

// A stand-in for the graph database: the loop only checks that one is open and hands it on.
std::shared_ptr<KgDatabase> open_graph() {
  // The returned pointer uses shared_ptr's aliasing constructor: it owns a throwaway int but
  // points at this static. The handle is non-null and counted, and releasing it deletes the int,
  // never a KgDatabase. No KgDatabase object exists behind it, so a test tool must not dereference
  // it.
  static int placeholder = 0;
  return std::shared_ptr<KgDatabase>(std::make_shared<int>(0),
                                     reinterpret_cast<KgDatabase*>(&placeholder));
}

// Fixture for the loop: it adds the two open stores, the consent state and the cancel registry
// that a run needs on top of the server, recorder and client of the base. The runs borrow these
// members by pointer, so a run must have ended before the fixture is destroyed.
class AgentLoop : public ChatFixture {
 protected:
  void SetUp() override {
    ChatFixture::SetUp();
    auto index = open_index_db(home() / "index.db");
    // A failed open leaves SetUp here and GoogleTest then skips the test body, so the index is
    // never taken from an error. The two lock guards below are temporaries, which releases each
    // lock at the end of its own statement, before a run needs it.
    ASSERT_TRUE(index) << index.error();
    **db_.db.lock() = *index;
    **kg_.kg.lock() = open_graph();
  }

  // Lends the fixture's members to a run. The app handle stays empty, so the tools in these tests
  // work without one.
  AgentStates states() {
    AgentStates s;
    s.events = recorder_.sink;
    s.db = &db_;
    s.kg = &kg_;
    s.consent = consent_;
    s.cancel = &cancel_;
    return s;
  }

  // Makes a request with one user message. Without a conversation the run registers under a key
  // the test can't know, so tests that call cancel() pass an id.
  AgentChatRequest request(const Kind& kind, std::optional<std::string> conversation = {},
                           std::optional<std::string> channel = {}) {
    AgentChatRequest r;
    r.platform = kind.platform;
    r.model = kind.model;
    r.messages = {{"user", "hi", std::nullopt, std::nullopt, std::nullopt}};
    r.conversation_id = std::move(conversation);
    r.event_channel = std::move(channel);
    return r;
  }

  // Blocks until the run ends, so tests that act during a run call it through std::async. The
  // states are a local copy that outlives the call.
  std::expected<AgentChatResult, std::string> run(const AgentChatRequest& r) {
    auto s = states();
    return run_agent(env_, s, r);
  }

  // Fires the token registered under the conversation and leaves the entry in place, since
  // removing it is the run's own job. It returns false when nothing is registered, which lets a
  // test tell a missing entry from a run that ignored its token.
  bool cancel(const std::string& conversation) {
    auto running = cancel_.running.lock();
    auto found = (*running)->find(conversation);
    if (found == (*running)->end()) return false;
    found->second.request_stop();
    return true;
  }
  std::size_t registered() { return (*cancel_.running.lock())->size(); }

  DbState db_;
  KgState kg_;
  AgentCancelState cancel_;
  std::shared_ptr<CodeConsentState> consent_ = std::make_shared<CodeConsentState>();
};

// The full payload of a stage that carries nothing else. Payloads are compared whole, so an extra
// member in the event would fail the test too.
json progress(const std::string& stage, unsigned iteration) {
  return {{"stage", stage}, {"iteration", iteration}};
}

TEST_F(AgentLoop, RequestBodiesAndHeadersOfEachKind) {
  TempHome::put(data() / "tools.md", "Use the tools wisely.");
  const json openai_tools = tools_.box().openai_tools;
  const json anthropic_tools = tools_.box().anthropic_tools;
  const json user = {{"content", "hi"}, {"role", "user"}};
  struct Case {
    Kind kind;
    std::string privacy;
    json body;  // "SYSTEM" stands for the system text
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const json system_message = {{"content", "SYSTEM"}, {"role", "system"}};
  // The two OpenRouter cases differ only in privacy: restricted mode adds the provider member with
  // zdr. The Ollama case is restricted as well and its body gains nothing, which pins that member
  // to OpenRouter.
  const Case cases[] = {
      {KINDS[0],
       "",
       {{"messages", {system_message, user}},
        {"model", "gpt-4o"},
        {"stream", true},
        {"tools", openai_tools}},
       {{"authorization", "Bearer sk-openai"},
        {"content-type", "application/json"},
        {"x-title", ""}}},
      {KINDS[1],
       "",
       {{"messages", {system_message, user}},
        {"model", "vendor/model"},
        {"stream", true},
        {"tools", openai_tools},
        {"reasoning", {{"enabled", true}, {"exclude", false}}}},
       {{"authorization", "Bearer sk-or"}, {"x-title", "Nusk"}}},
      {KINDS[1],
       "restricted",
       {{"messages", {system_message, user}},
        {"model", "vendor/model"},
        {"stream", true},
        {"tools", openai_tools},
        {"reasoning", {{"enabled", true}, {"exclude", false}}},
        {"provider", {{"zdr", true}}}},
       {{"authorization", "Bearer sk-or"}}},
      {KINDS[2],
       "",
       {{"messages", {user}},
        {"model", "claude-3-5-sonnet"},
        {"stream", true},
        {"system", "SYSTEM"},
        {"tools", anthropic_tools},
        {"max_tokens", 4096}},
       {{"x-api-key", "sk-ant"},
        {"anthropic-version", "2023-06-01"},
        {"authorization", ""},
        {"content-type", "application/json"}}},
      {KINDS[3],
       "restricted",
       {{"messages", {system_message, user}},
        {"model", "llama3"},
        {"stream", false},
        {"tools", openai_tools}},
       {{"authorization", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind.platform) + " " + c.privacy);
    // The keys and the privacy mode have to be saved before the run, as both are expected to show
    // in the request that it sends.
    save_keys(c.privacy);
    server_.script(c.kind.path, {c.kind.answer({"ok"})});
    // OpenRouter appears twice in the table and the server's log keeps growing, so the request is
    // counted from here. Exactly one more must arrive.
    const std::size_t before = server_.count_to(c.kind.path);
    auto result = run(request(c.kind));
    ASSERT_TRUE(result) << result.error();
    const auto seen = server_.requests_to(c.kind.path);
    ASSERT_EQ(seen.size(), before + 1);
    json body = seen.back().json();
    // Anthropic takes the system text as a top-level member, the others as the first message. This
    // is a reference into body, so the assignment further down changes the body that is compared.
    std::string& system = body.contains("system")
                              ? body["system"].get_ref<std::string&>()
                              : body["messages"][0]["content"].get_ref<std::string&>();
    // Only the start and the end of the system text are pinned, plus the privacy line. The runtime
    // context between them is left open.
    EXPECT_TRUE(system.starts_with(std::string(AGENT_BASE_PROMPT) + "\n\n# Runtime Context\n\n"));
    EXPECT_TRUE(system.ends_with("\n\n# Available Tools\n\nUse the tools wisely.")) << system;
    EXPECT_NE(system.find(c.privacy == "restricted" ? "- Privacy mode: restricted"
                                                    : "- Privacy mode: flexible"),
              std::string::npos);
    // With the long text checked, the marker takes its place so that the rest of the body can be
    // compared as one value.
    system = "SYSTEM";
    EXPECT_EQ(body, c.body);
    // Comparing parsed JSON ignores member order, so the raw text is looked at here. In byte order
    // the first member is max_tokens for Anthropic and messages for the others, and both begin
    // with m.
    EXPECT_TRUE(seen.back().body.starts_with("{\"m")) << "members in byte order";
    for (const auto& [name, value] : c.headers) EXPECT_EQ(seen.back().header(name), value) << name;
  }
}

TEST_F(AgentLoop, StreamedTextAndReasoningBecomeEventsInOrder) {
  for (const auto& kind : KINDS) {
    SCOPED_TRACE(kind.platform);
    // The second piece holds a two-byte character, which must arrive unbroken in the event and in
    // the joined content. Each piece is expected as one event, with reasoning ahead of text.
    server_.script(kind.path, {kind.answer({"Hel", "lo \xC3\xA9"}, {"think"}, {}, 5ms)});
    recorder_.clear();
    auto result = run(request(kind, std::nullopt, "my-chat"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->content, "Hello \xC3\xA9");
    EXPECT_EQ(result->iterations, 1u);
    EXPECT_TRUE(result->tool_executions.empty());
    // For Ollama the list stays at thinking and done, although the result still holds the whole
    // text.
    std::vector<json> expected = {progress("thinking", 1)};
    if (kind.streams) {
      expected.push_back(
          {{"stage", "reasoning_delta"}, {"iteration", 1}, {"reasoning_delta", "think"}});
      expected.push_back({{"stage", "message_delta"}, {"iteration", 1}, {"content_delta", "Hel"}});
      expected.push_back(
          {{"stage", "message_delta"}, {"iteration", 1}, {"content_delta", "lo \xC3\xA9"}});
    }
    expected.push_back(progress("done", 1));
    EXPECT_EQ(recorder_.payloads(), expected);
    for (const auto& [name, payload] : recorder_.events()) EXPECT_EQ(name, "my-chat");
    // The anonymous run's registration is gone.
    EXPECT_EQ(registered(), 0u);
  }
}

TEST_F(AgentLoop, ToolRoundTrips) {
  for (const auto& kind : KINDS) {
    SCOPED_TRACE(kind.platform);
    const FakeToolCall call{"call_1", "echo", {{"x", 1}}};
    // The first reply asks for a tool and the second answers without one, which ends the run in
    // iteration 2. The content must then be that of the last reply alone: "Let me look." is not
    // carried over.
    server_.script(kind.path, {kind.answer({"Let me look."}, {}, {call}), kind.answer({"Done."})});
    const std::size_t before = server_.count_to(kind.path);
    recorder_.clear();
    auto result = run(request(kind, "conv-9"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->content, "Done.");
    EXPECT_EQ(result->iterations, 2u);
    ASSERT_EQ(result->tool_executions.size(), 1u);
    EXPECT_EQ(result->tool_executions[0].tool_name, "echo");
    EXPECT_EQ(result->tool_executions[0].arguments, json({{"x", 1}}));
    EXPECT_EQ(result->tool_executions[0].result, R"(echo:{"x":1})");

    std::vector<std::string> stages;
    for (const auto& p : recorder_.payloads()) {
      // Text deltas are left out because Ollama sends none, which lets one expected list serve all
      // four kinds.
      if (p["stage"] != "message_delta") stages.push_back(p["stage"]);
      if (p["stage"] == "tool_call") {
        EXPECT_EQ(p, json({{"stage", "tool_call"},
                           {"tool_name", "echo"},
                           {"tool_arguments", {{"x", 1}}},
                           {"iteration", 1}}));
      }
      if (p["stage"] == "tool_result") {
        // The event names the tool but doesn't carry its output; that is found in tool_executions
        // and in the next request.
        EXPECT_EQ(p, json({{"stage", "tool_result"}, {"tool_name", "echo"}, {"iteration", 1}}));
      }
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"thinking", "tool_call", "tool_result", "thinking",
                                                "done"}));

    const auto seen = server_.requests_to(kind.path);
    ASSERT_EQ(seen.size(), before + 2);
    // The second request holds the history the run built: its last message is the tool result and
    // the one before it is the assistant turn that asked for the tool.
    const json messages = seen.back().json()["messages"];
    const std::string platform = kind.platform;
    // Each format ties a result to its call in its own way. Anthropic wants a user message whose
    // block names the tool_use_id, and the call's input as an object. Ollama gets a tool message
    // without an id, with arguments as an object. The OpenAI form uses tool_call_id and sends the
    // arguments as a JSON string, hence the escaped quotes in the expected text.
    if (platform == "anthropic") {
      EXPECT_EQ(messages[messages.size() - 2],
                json::parse(R"({"role":"assistant","content":[{"type":"text","text":"Let me look."},
                    {"type":"tool_use","id":"call_1","name":"echo","input":{"x":1}}]})"));
      EXPECT_EQ(messages.back(), json::parse(R"({"role":"user","content":[
                    {"type":"tool_result","tool_use_id":"call_1","content":"echo:{\"x\":1}"}]})"));
    } else if (platform == "ollama") {
      EXPECT_EQ(messages.back(), json::parse(R"({"role":"tool","content":"echo:{\"x\":1}"})"));
      EXPECT_EQ(messages[messages.size() - 2]["tool_calls"][0]["function"]["arguments"],
                json({{"x", 1}}));
    } else {
      EXPECT_EQ(
          messages.back(),
          json::parse(R"({"role":"tool","tool_call_id":"call_1","content":"echo:{\"x\":1}"})"));
      EXPECT_EQ(messages[messages.size() - 2],
                json::parse(R"({"role":"assistant","content":"Let me look.","tool_calls":[
                    {"id":"call_1","type":"function","function":{"name":"echo","arguments":"{\"x\":1}"}}]})"));
    }
  }
  // The tools received the run's states and conversation.
  const auto envs = tools_.environments();
  // back() on an empty vector would be undefined, so the test stops here if no tool was run.
  ASSERT_FALSE(envs.empty());
  EXPECT_TRUE(envs.back().db);
  EXPECT_TRUE(envs.back().kg);
  EXPECT_TRUE(envs.back().config);
  EXPECT_EQ(envs.back().conversation_id, "conv-9");
}

TEST_F(AgentLoop, TheCallsOfOneTurnRunTogetherAndReportInCallOrder) {
  const Kind& kind = KINDS[0];
  // Three calls to the same tool in one turn, told apart only by their ids. Each is expected to
  // answer "together", and the run needs a second reply to finish.
  server_.script(kind.path, {kind.answer({}, {},
                                         {{"a", "gate", json::object()},
                                          {"b", "gate", json::object()},
                                          {"c", "gate", json::object()}}),
                             kind.answer({"fine"})});
  auto result = run(request(kind));
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->tool_executions.size(), 3u);
  for (const auto& e : result->tool_executions) EXPECT_EQ(e.result, "together");
  const auto stages = recorder_.stages();
  // All three tool_call events precede the first tool_result: the calls are announced as a group,
  // and the results are reported once the group has run.
  EXPECT_EQ(stages, (std::vector<std::string>{"thinking", "tool_call", "tool_call", "tool_call",
                                              "tool_result", "tool_result", "tool_result",
                                              "thinking", "message_delta", "done"}));
}

TEST_F(AgentLoop, StopsAtTwentyIterations) {
  for (const auto& kind : KINDS) {
    SCOPED_TRACE(kind.platform);
    // This reply asks for a tool again in each turn, so only the iteration limit can end the run.
    server_.script(kind.path, {kind.answer({}, {}, {{"t", "echo", json::object()}})});
    const std::size_t before = server_.count_to(kind.path);
    recorder_.clear();
    auto result = run(request(kind));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Agent reached maximum iteration limit");
    // Twenty requests and no twenty-first: the limit is applied before another request goes out.
    EXPECT_EQ(server_.count_to(kind.path), before + 20);
    int thinking = 0;
    for (const auto& p : recorder_.payloads()) thinking += p["stage"] == "thinking";
    EXPECT_EQ(thinking, 20);
    // The tools of iteration 20 still run and report. The limit itself shows only in the returned
    // error, as no done event follows.
    EXPECT_EQ(recorder_.payloads().back()["stage"], "tool_result");
    EXPECT_EQ(recorder_.payloads().back()["iteration"], 20);
  }
}

TEST_F(AgentLoop, AToolPhaseNeedsBothStores) {
  struct Case {
    bool db;
    bool kg;
    const char* error;
  };
  // The order matters: the first case relies on the index that SetUp opened, while the second
  // closes it and nothing in this test opens it again.
  const Case cases[] = {{true, false, "KG database not initialized"},
                        {false, true, "Database not initialized"}};
  const Kind& kind = KINDS[0];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    if (!c.db) **db_.db.lock() = std::nullopt;
    **kg_.kg.lock() = c.kg ? std::optional(open_graph()) : std::nullopt;
    server_.script(kind.path,
                   {kind.answer({}, {}, {{"t", "echo", {{"q", 1}}}}), kind.answer({"x"})});
    recorder_.clear();
    auto result = run(request(kind));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    // The stores are checked after the call has been announced but before a tool starts, so the
    // events end at tool_call with neither a result nor a done.
    EXPECT_EQ(recorder_.stages(), (std::vector<std::string>{"thinking", "tool_call"}));
  }
  EXPECT_TRUE(tools_.environments().empty()) << "no tool ran";
  // Without tool calls a chat works with neither store.
  server_.script(kind.path, {kind.answer({"plain"})});
  auto plain = run(request(kind));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->content, "plain");
}

TEST_F(AgentLoop, CancellingMidStreamEndsWithAgentCancelled) {
  for (const auto& kind : KINDS) {
    if (!kind.streams) continue;
    SCOPED_TRACE(kind.platform);
    Reply reply = kind.answer({"Hel", "lo"}, {}, {}, 0ms);
    // The second last piece holds "lo"; one closing piece follows it.
    reply.body[reply.body.size() - 2].delay = 30s;  // "lo" never comes in time
    server_.script(kind.path, {reply});
    recorder_.clear();
    // The fixture's client gives up after 1200 ms of silence. With the idle limit raised to 30 s,
    // the silence before "lo" can't end the run, which leaves the cancellation as the only cause.
    http::Limits patient = test_limits();
    patient.idle = 30s;
    http::Client client(patient);
    env_.client = &client;
    // The future of std::async waits for its thread when destroyed, and it is declared after
    // client. Even when an assertion leaves the test early, the run is therefore over before the
    // client it uses goes away.
    auto running =
        std::async(std::launch::async, [&] { return run(request(kind, "conv-1", "chan")); });
    // Once "Hel" has been reported, the run is registered and has text to keep. Cancelling earlier
    // could find no entry or give an empty content.
    ASSERT_TRUE(recorder_.wait_for("\"Hel\""));
    ASSERT_TRUE(cancel("conv-1"));
    // Five seconds is far below the 30 s delay and the idle limit, so a run that only notices its
    // token when the next bytes arrive fails here.
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    auto result = running.get();
    env_.client = &client_;
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->content, "Hel");
    EXPECT_EQ(result->iterations, 1u);
    EXPECT_TRUE(result->tool_executions.empty());
    const auto events = recorder_.events();
    ASSERT_FALSE(events.empty());
    // The closing event has a fixed name and isn't sent on the request's own channel "chan". The
    // progress stage "cancelled" is reported besides it.
    EXPECT_EQ(events.back().first, "agent-cancelled");
    EXPECT_EQ(
        events.back().second,
        R"({"content":"Hel","conversation_id":"conv-1","iteration":1,"reasoning":"","tool_calls":[]})");
    EXPECT_EQ(recorder_.stages(),
              (std::vector<std::string>{"thinking", "message_delta", "cancelled"}));
    EXPECT_EQ(registered(), 0u);
  }
}

// One answer text piece in each streamed form: the whole line, and the same line cut short.
struct PieceLines {
  Kind kind;
  std::string opening;  // lines before the text (Anthropic's block start)
  std::string text;     // a whole "data:" line carrying "Hel"
  std::string cut;      // a "data:" line that never ends
};

// One entry for each streamed format. OpenRouter is left out because it reads the same lines as
// OpenAI.
std::vector<PieceLines> piece_lines() {
  using nusk::testing::sse_line;
  return {
      {KINDS[0], "", sse_line({{"choices", {{{"delta", {{"content", "Hel"}}}}}}}),
       "data: {\"choices\":[{\"delta\":{\"content\":\"lo w"},
      {KINDS[2],
       sse_line({{"type", "content_block_start"},
                 {"index", 0},
                 {"content_block", {{"type", "text"}, {"text", ""}}}}),
       sse_line({{"type", "content_block_delta"},
                 {"index", 0},
                 {"delta", {{"type", "text_delta"}, {"text", "Hel"}}}}),
       "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"te"},
  };
}

TEST_F(AgentLoop, CancellingInTheMiddleOfALineKeepsTheAnswerSoFar) {
  http::Limits patient = test_limits();
  patient.idle = 30s;
  http::Client client(patient);
  env_.client = &client;
  for (const auto& lines : piece_lines()) {
    SCOPED_TRACE(lines.kind.platform);
    // The three pieces are the whole text line, the line without its end, and a last piece held
    // back for 30 s. The run is thus waiting with half a line in its buffer when it is cancelled.
    Reply reply = Reply::events({lines.opening + lines.text, lines.cut, "never"}, 0ms);
    reply.body[2].delay = 30s;
    server_.script(lines.kind.path, {reply});
    recorder_.clear();
    auto running =
        std::async(std::launch::async, [&] { return run(request(lines.kind, "conv-cut")); });
    ASSERT_TRUE(recorder_.wait_for("\"Hel\""));
    // Half a line produces no event that could be awaited, so a fixed pause has to do.
    std::this_thread::sleep_for(50ms);  // the cut line arrives
    ASSERT_TRUE(cancel("conv-cut"));
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    auto result = running.get();
    ASSERT_TRUE(result) << result.error();
    // The unfinished line is dropped: it neither adds to the content, as "lo w" would, nor turns
    // the cancelled run into a parse error.
    EXPECT_EQ(result->content, "Hel");
    EXPECT_EQ(result->iterations, 1u);
    ASSERT_FALSE(recorder_.events().empty());
    EXPECT_EQ(recorder_.events().back().first, "agent-cancelled");
    EXPECT_EQ(recorder_.events().back().second,
              R"({"content":"Hel","conversation_id":"conv-cut","iteration":1,"reasoning":"",)"
              R"("tool_calls":[]})");
    EXPECT_EQ(registered(), 0u);
  }
  env_.client = &client_;
}

TEST_F(AgentLoop, AnswersAreBoundedInSizeAndTime) {
  using nusk::testing::sse_line;
  http::Limits limits = test_limits();
  // This limit covers the whole streamed answer, not the silence between pieces. With a piece each
  // 50 ms the idle limit of 1200 ms never applies, and the total stops the run after about 16
  // pieces.
  limits.stream_total = 800ms;
  http::Client client(limits);
  env_.client = &client;
  env_.max_reply_bytes = 1 << 20;
  // 64 KiB in each piece: fifteen of them carry 983,040 bytes of text, below the bound of
  // 1,048,576. The sixteenth reaches it with its text alone, and the JSON around the text takes
  // the reply past it.
  const std::string big(64 << 10, 'x');
  struct Case {
    PieceLines lines;
    std::chrono::milliseconds gap;
    std::string piece;  // written again and again
    std::string error;
  };
  std::vector<Case> cases;
  for (const auto& lines : piece_lines()) {
    const bool claude = std::string(lines.kind.platform) == "anthropic";
    const std::string prefix =
        claude ? "Failed to read Anthropic stream: " : "Failed to read OpenAI-compatible stream: ";
    // A reply that trickles forever ends at the turn's time limit; one that floods ends at the
    // size bound.
    cases.push_back({lines, 50ms, lines.text,
                     prefix + "operation timed out: the response took longer than 800 ms"});
    std::string flood = lines.text;
    // Swaps the three letters of "Hel" for the big text inside the finished line, so the flood
    // stays valid JSON and only its size can end the run.
    flood.replace(flood.find("Hel"), 3, big);
    cases.push_back({lines, 0ms, flood, prefix + "response body exceeds 1 MiB"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lines.kind.platform) + " " + c.error);
    Reply reply = Reply::events({c.lines.opening, c.piece}, c.gap);
    reply.endless = true;
    server_.script(c.lines.kind.path, {reply});
    auto running = std::async(std::launch::async, [&] { return run(request(c.lines.kind)); });
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    auto result = running.get();
    // Running into a bound is an error and the text received so far isn't returned, unlike a
    // cancelled run, which succeeds with it.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  env_.client = &client_;
}

TEST_F(AgentLoop, RefusedRepliesAreReadWithABoundAndTheCancelCheck) {
  http::Limits patient = test_limits();
  patient.idle = 30s;
  // A refused reply is given the long total limit too, so neither clock can end these runs within
  // the times waited for below.
  patient.total = 30s;
  http::Client client(patient);
  env_.client = &client;
  // An error body that never ends: its first bytes are read and quoted, the rest never.
  for (const auto& kind : KINDS) {
    SCOPED_TRACE(kind.platform);
    // The body comes 100 bytes at a time, so the 500 characters quoted in the error are there
    // after five pieces. A run that waited for the end of the body would never return.
    Reply endless = Reply::events({std::string(100, 'e')}, 2ms);
    endless.status = 503;
    endless.endless = true;
    server_.script(kind.path, {endless});
    auto running = std::async(std::launch::async, [&] { return run(request(kind)); });
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    auto result = running.get();
    ASSERT_FALSE(result);
    const std::string prefix =
        std::string(kind.platform) == "anthropic" ? "Anthropic API error" : "API error";
    EXPECT_EQ(result.error(), prefix + " (503 Service Unavailable): " + std::string(500, 'e'));
  }
  // One that trickles a byte at a time is left as soon as the run is cancelled.
  for (const auto& kind : KINDS) {
    SCOPED_TRACE(kind.platform);
    Reply trickle = Reply::events({"e"}, 200ms);
    trickle.status = 500;
    trickle.endless = true;
    server_.script(kind.path, {trickle});
    recorder_.clear();
    const std::size_t before = server_.count_to(kind.path);
    auto running = std::async(std::launch::async, [&] { return run(request(kind, "conv-e")); });
    // An error body produces no text event to wait for, so the test polls the request log instead,
    // for at most 500 times 10 ms, or 5 s.
    for (int i = 0; i < 500 && server_.count_to(kind.path) == before; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(300ms);  // a byte or two of the body has come
    ASSERT_TRUE(cancel("conv-e"));
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    auto result = running.get();
    // The cancellation wins over the status: although the server answered 500, the run succeeds,
    // with empty content because no answer text had come.
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->content, "");
    EXPECT_EQ(recorder_.events().back().first, "agent-cancelled");
  }
  env_.client = &client_;
}

TEST_F(AgentLoop, CancellingWhileToolsRunAbandonsThem) {
  const Kind& kind = KINDS[2];
  server_.script(kind.path, {kind.answer({"Working"}, {"plan"}, {{"t1", "block", {{"n", 1}}}})});
  auto running = std::async(std::launch::async, [&] { return run(request(kind, "conv-2")); });
  ASSERT_TRUE(recorder_.wait_for("\"tool_call\""));
  // The tool_call event is sent before the tool starts, so this pause gives the tool time to be
  // running when the cancel comes.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(cancel("conv-2"));
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  auto result = running.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->content, "Working");
  EXPECT_EQ(recorder_.stages().back(), "cancelled");
  // The closing event keeps what the model had produced: its text, its reasoning and the calls it
  // asked for with their arguments. No result is listed, since the tool was abandoned.
  EXPECT_EQ(recorder_.payloads().back(),
            json::parse(R"({"content":"Working","conversation_id":"conv-2","iteration":1,
                "reasoning":"plan","tool_calls":[{"arguments":{"n":1},"name":"block"}]})"));
  for (const auto& stage : recorder_.stages()) EXPECT_NE(stage, "tool_result");
}

TEST_F(AgentLoop, TheLaterOfTwoRunsStaysCancellableAfterTheEarlierEnds) {
  const Kind& kind = KINDS[0];
  Reply first = kind.answer({"first"}, {}, {}, 0ms);
  // Holding back the end of the first reply for 300 ms keeps the earlier run alive while the later
  // one registers under the same id and replaces its entry.
  first.body.back().delay = 300ms;
  Reply second = kind.answer({"second", "never"}, {}, {}, 0ms);
  second.body[second.body.size() - 2].delay = 30s;
  server_.script(kind.path, {first, second});
  http::Limits patient = test_limits();
  patient.idle = 30s;
  http::Client client(patient);
  env_.client = &client;
  auto earlier = std::async(std::launch::async, [&] { return run(request(kind, "same")); });
  // The replies are handed out in the order of the requests. Waiting for "first" makes sure the
  // earlier run has taken its reply before the later one asks.
  ASSERT_TRUE(recorder_.wait_for("\"first\""));
  auto later = std::async(std::launch::async, [&] { return run(request(kind, "same")); });
  ASSERT_TRUE(recorder_.wait_for("\"second\""));
  // The earlier run has to be over before the cancel below, because its cleanup is what could
  // wrongly remove the later run's entry.
  ASSERT_EQ(earlier.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(earlier.get());
  ASSERT_TRUE(cancel("same")) << "the later run's entry survived the earlier run's end";
  ASSERT_EQ(later.wait_for(5s), std::future_status::ready);
  auto result = later.get();
  env_.client = &client_;
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->content, "second");
  EXPECT_EQ(recorder_.events().back().first, "agent-cancelled");
  // The later run's entry held its own token, so that run did remove it.
  EXPECT_EQ(registered(), 0u);
}

TEST_F(AgentLoop, RetriesAndStatusErrors) {
  const std::string long_body(2000, 'e');
  struct Case {
    Kind kind;
    std::vector<Reply> replies;
    std::string error;  // empty: the run succeeds after one retry
  };
  // Two refusals are retried within the same turn: Ollama's 400 about tools, and an Anthropic 400
  // that says "unsupported" in either case of letters. The second try is final, so its own error
  // is the one reported. The Anthropic cases use another model than the table, as its first
  // request must carry a thinking member. The last two cases pin the cut at 500 characters and the
  // removal of the key from a quoted body.
  const Case cases[] = {
      {KINDS[3],
       {Reply::text(400, "model llama3 does not support tools"), KINDS[3].answer({"ok"})},
       ""},
      {KINDS[3],
       {Reply::text(400, "model llama3 does not support tools"), Reply::text(500, "boom")},
       "API error (500 Internal Server Error): boom"},
      {{"anthropic", "claude-sonnet-4-5", ANTHROPIC_MESSAGES_PATH, true},
       {Reply::text(400, "Extended THINKING is UNSUPPORTED here"), KINDS[2].answer({"ok"})},
       ""},
      {{"anthropic", "claude-sonnet-4-5", ANTHROPIC_MESSAGES_PATH, true},
       {Reply::text(400, "unsupported"), Reply::text(400, "unsupported again")},
       "Anthropic API error (400 Bad Request): unsupported again"},
      {KINDS[0], {Reply::text(429, "slow down")}, "API error (429 Too Many Requests): slow down"},
      {KINDS[2],
       {Reply::text(429, "slow down")},
       "Anthropic API error (429 Too Many Requests): slow down"},
      {KINDS[1],
       {Reply::text(404, long_body)},
       "API error (404 Not Found): " + long_body.substr(0, 500)},
      {KINDS[0],
       {Reply::text(401, "Incorrect API key provided: sk-openai.")},
       "API error (401 Unauthorized): Incorrect API key provided: [redacted]."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind.platform) + ": " + c.error);
    server_.script(c.kind.path, c.replies);
    const std::size_t before = server_.count_to(c.kind.path);
    recorder_.clear();
    auto result = run(request(c.kind));
    const auto seen = server_.requests_to(c.kind.path);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      // The retry belongs to the turn it repeats and doesn't use up an iteration.
      EXPECT_EQ(result->iterations, 1u);
      ASSERT_EQ(seen.size(), before + 2);
      const json retried = seen.back().json();
      if (std::string(c.kind.platform) == "ollama") {
        EXPECT_FALSE(retried.contains("tools"));
      } else {
        // seen[before] is the first try and seen.back() the retry. Dropping thinking also lowers
        // max_tokens from 8192 to 4096, the value sent for a model that gets no thinking at all.
        EXPECT_TRUE(seen[before].json().contains("thinking"));
        EXPECT_EQ(seen[before].json()["max_tokens"], 8192);
        EXPECT_EQ(seen[before].json()["thinking"],
                  json({{"type", "enabled"}, {"budget_tokens", 1024}}));
        EXPECT_FALSE(retried.contains("thinking"));
        EXPECT_EQ(retried["max_tokens"], 4096);
      }
      // Each try announces itself, so the front end sees thinking twice with the same iteration
      // number.
      EXPECT_EQ(recorder_.payloads()[0], progress("thinking", 1));
      EXPECT_EQ(recorder_.payloads()[1], progress("thinking", 1));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST_F(AgentLoop, HangsAndBrokenStreamsEndTheRunWithTheirErrors) {
  Reply stalled = KINDS[0].answer({"a", "b"}, {}, {}, 0ms);
  // Five seconds of silence in the middle of the stream exceeds the 1200 ms idle limit, which must
  // apply between pieces as well as before the first one.
  stalled.body[2].delay = 5s;
  Reply dropped = KINDS[2].answer({"a", "b"});
  // Keeps two pieces and then breaks the connection, so the stream stops without its normal end.
  dropped.body.resize(2);
  dropped.drop = true;
  struct Case {
    Kind kind;
    Reply reply;
    std::string prefix;
    std::string contains;
  };
  // The prefix tells at which step a run failed: sending the request, reading the stream, or
  // parsing what came. Parse errors quote the chunk or body. A page of HTML with status 200 is
  // treated as a reply that doesn't parse, and its content type is named in the error.
  const Case cases[] = {
      {KINDS[0], Reply::hanging(), "Request failed: ", "nothing received for 1200 ms"},
      {KINDS[2], Reply::hanging(), "Anthropic request failed: ", "nothing received for 1200 ms"},
      {KINDS[3], Reply::hanging(), "Ollama request failed: ", "timed out"},
      {KINDS[0], stalled,
       "Failed to read OpenAI-compatible stream: ", "nothing received for 1200 ms"},
      {KINDS[2], dropped, "Failed to read Anthropic stream: ", ""},
      {KINDS[1],
       Reply::events({"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n", "data: {oops\n"}),
       "Failed to parse OpenAI-compatible SSE chunk as JSON: ", "Chunk: {oops"},
      {KINDS[2], Reply::events({"data: {\"type\":\"message_start\"}\n", "data: [1,\n"}),
       "Failed to parse Anthropic SSE chunk as JSON: ", "Chunk: [1,"},
      {KINDS[3], Reply::text(200, "{not json", "application/json"),
       "Failed to parse Ollama response: ", ""},
      {KINDS[0], Reply::text(200, "<html>", "text/html"),
       "Failed to parse OpenAI-compatible response as JSON (content-type: text/html, "
       "content-encoding: unknown): ",
       "Body: <html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    server_.script(c.kind.path, {c.reply});
    auto result = run(request(c.kind));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.prefix)) << result.error();
    EXPECT_NE(result.error().find(c.contains), std::string::npos) << result.error();
    EXPECT_EQ(result.error().find("sk-"), std::string::npos) << "no key in error texts";
  }
}

TEST_F(AgentLoop, PlatformsAndKeysAreCheckedBeforeAnyRequest) {
  save_config_with([](AppConfig& c) { c.openai_api_key = ""; });
  struct Case {
    const char* platform;
    const char* error;
  };
  // Platform names are matched exactly, so "OpenAI" is unknown while "openai" gets as far as the
  // key check.
  const Case cases[] = {{"OpenAI", "Unknown platform: OpenAI"},
                        {"openai", "OpenAI API key not configured. Set it in Settings."},
                        {"", "Unknown platform: "}};
  for (const auto& c : cases) {
    AgentChatRequest r = request(KINDS[0]);
    r.platform = c.platform;
    auto result = run(r);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_TRUE(server_.requests().empty());
  // Not even a thinking event is sent, so a run refused this way leaves no trace in the chat but
  // its error.
  EXPECT_TRUE(recorder_.events().empty());

  // A key never travels over plain HTTP to another machine: refused before anything is sent.
  env_.endpoints = http::Endpoints::all_at("http://192.0.2.7:8080");
  // Anthropic is used here because the OpenAI key was cleared above, and that request would
  // already fail at the key check.
  auto refused = run(request(KINDS[2]));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Anthropic request failed: Refusing to send an API key to 192.0.2.7 without HTTPS");
}

TEST_F(AgentLoop, ToolArgumentsThatDoNotParseReachTheToolAsAnEmptyObject) {
  // The event line itself is valid JSON; only the arguments string inside it, "{broken", isn't.
  // The failure is thus confined to the call's arguments and doesn't hit the parsing of the
  // stream.
  Reply calls = Reply::events(
      {"data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"z\",\"function\":"
       "{\"name\":\"echo\",\"arguments\":\"{broken\"}}]},\"finish_reason\":\"tool_calls\"}]}\n"});
  server_.script(OPENAI_CHAT_PATH, {calls, KINDS[0].answer({"ok"})});
  auto result = run(request(KINDS[0]));
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->tool_executions.size(), 1u);
  // The call isn't refused: the tool runs with {} and the run goes on to its second reply.
  EXPECT_EQ(result->tool_executions[0].arguments, json::object());
  EXPECT_EQ(result->tool_executions[0].result, "echo:{}");
}

}  // namespace
}  // namespace nusk::chat::testing
