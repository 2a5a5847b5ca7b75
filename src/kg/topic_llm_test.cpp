// Topic work against a fake provider on loopback: the exact request of each provider kind,
// the error texts, the reading of replies with its one re-ask, and the batching of discovery
// and classification.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chat/testing.hpp"
#include "kg/topic_llm.hpp"

namespace nusk {
namespace {

using chat::testing::ChatFixture;
using nlohmann::json;
using testing::Reply;

// A reply that reads, with all four fields of its one topic given. ReadFromFirstBraceToLast shows
// that a topic with only an id and a name is refused, so the fields cannot be trimmed here.
constexpr const char* TOPICS_JSON =
    R"({"topics": [{"id": "web", "name": "Web", "description": "D", "keywords": ["css"]}]})";

// Wraps the text as {"choices": [{"message": {"role": "assistant", "content": text}}]}. When the
// text is itself JSON it travels as a string inside the body, so it has to be parsed a second time
// after the envelope.
json openai_text(const std::string& text) {
  return {{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", text}}}}})}};
}

ConversationKeywords conversation(std::string title, std::vector<std::string> terms = {},
                                  std::vector<std::string> prompts = {}) {
  ConversationKeywords c;
  // The id is copied before the title is moved from; in the other order it would come from a
  // moved-from string. Equal titles therefore give equal ids.
  c.conv_id = title;
  c.title = std::move(title);
  for (auto& t : terms) c.keywords.push_back({std::move(t), "user_message", 1, 1.0});
  c.user_prompts = std::move(prompts);
  return c;
}

using TopicCalls = ChatFixture;

TEST_F(TopicCalls, RequestOfEachProviderKind) {
  const json system = {{"content", "SYS"}, {"role", "system"}};
  const json user = {{"content", "USER"}, {"role", "user"}};
  struct Case {
    const char* provider;
    const char* path;
    Reply reply;
    json body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // The openai and openrouter kinds share one body and differ in path and headers. The anthropic
  // kind takes the system text as a field of its own beside a max_tokens value, so its messages
  // hold the user text alone. The ollama kind has to switch streaming off explicitly and is
  // expected to show no authorization value.
  const Case cases[] = {
      {"openai",
       testing::OPENAI_CHAT_PATH,
       Reply::json(200, openai_text("R")),
       {{"messages", {system, user}}, {"model", "m"}},
       {{"authorization", "Bearer sk-openai"}, {"content-type", "application/json"}}},
      {"openrouter",
       testing::OPENROUTER_CHAT_PATH,
       Reply::json(200, openai_text("R")),
       {{"messages", {system, user}}, {"model", "m"}},
       {{"authorization", "Bearer sk-or"}, {"x-title", "Nusk"}}},
      {"anthropic",
       testing::ANTHROPIC_MESSAGES_PATH,
       Reply::json(200, {{"content", {{{"type", "text"}, {"text", "R"}}}}}),
       {{"max_tokens", 8192}, {"messages", {user}}, {"model", "m"}, {"system", "SYS"}},
       {{"x-api-key", "sk-ant"}, {"anthropic-version", "2023-06-01"}}},
      {"ollama",
       testing::OLLAMA_CHAT_PATH,
       Reply::json(200, {{"message", {{"role", "assistant"}, {"content", "R"}}}}),
       {{"messages", {system, user}}, {"model", "m"}, {"stream", false}},
       {{"authorization", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    server_.script(c.path, {c.reply});
    auto reply = topic_llm_call(env_, c.provider, "m", "SYS", "USER");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, "R");
    const auto seen = server_.requests_to(c.path).back();
    EXPECT_EQ(seen.body, c.body.dump());  // keys in byte order, nothing else sent
    // Only the headers listed for the case are compared; others sent along would pass unnoticed,
    // unlike extra body fields.
    for (const auto& [name, value] : c.headers) EXPECT_EQ(seen.header(name), value) << name;
  }
}

TEST_F(TopicCalls, FailuresAreTexts) {
  // An empty key has to count as a missing one. The change reaches the calls below because the
  // configuration is read again for each request.
  save_config_with([](AppConfig& c) { c.openai_api_key = ""; });
  // Provider kinds are matched with case, so the capitalised name is unknown, and that is reported
  // ahead of the missing key.
  EXPECT_EQ(topic_llm_call(env_, "OpenAI", "m", "s", "u").error(), "Unknown provider: OpenAI");
  EXPECT_EQ(topic_llm_call(env_, "openai", "m", "s", "u").error(),
            "OpenAI API key not configured. Set it in Settings.");
  // 500 bytes of the body, cut before a character that straddles the limit.
  server_.script(testing::ANTHROPIC_MESSAGES_PATH,
                 {Reply::text(429, std::string(499, 'x') + "\xc3\xa9" + "tail")});
  EXPECT_EQ(topic_llm_call(env_, "anthropic", "m", "s", "u").error(),
            "Anthropic API error (429 Too Many Requests): " + std::string(499, 'x'));
  server_.script(testing::OLLAMA_CHAT_PATH, {Reply::text(200, "not json")});
  EXPECT_TRUE(topic_llm_call(env_, "ollama", "m", "s", "u")
                  .error()
                  .starts_with("Failed to parse Ollama response: "));
  // A well-formed reply without any choice is an empty text and not an error; judging whether the
  // text is usable is left to the parsing functions.
  server_.script(testing::OPENROUTER_CHAT_PATH, {Reply::json(200, {{"choices", json::array()}})});
  EXPECT_EQ(topic_llm_call(env_, "openrouter", "m", "s", "u").value(), "");
  // A copy, so that the fixture's own endpoints stay as they are. The ollama kind is used because
  // it needs no key, which leaves the connection as the thing that fails.
  chat::ChatEnv nowhere = env_;
  nowhere.endpoints = http::Endpoints::all_at("http://127.0.0.1:9");
  EXPECT_TRUE(topic_llm_call(nowhere, "ollama", "m", "s", "u")
                  .error()
                  .starts_with("Ollama request failed: "));
}

TEST(TopicReplies, ReadFromFirstBraceToLast) {
  EXPECT_EQ(
      parse_topic_response(std::string("Here:\n```json\n") + TOPICS_JSON + "\n```").value()[0].id,
      "web");
  EXPECT_EQ(parse_topic_response(R"({"topics": []})").error(), "LLM returned zero topics");
  // The last "}" stands before the first "{", so there is no span to cut out and the reply is
  // parsed, and quoted in the error, whole.
  const auto reversed = parse_topic_response("} no {").error();
  EXPECT_TRUE(reversed.starts_with("Failed to parse topics JSON: ")) << reversed;
  EXPECT_TRUE(reversed.ends_with(". Response: } no {")) << reversed;
  EXPECT_TRUE(parse_topic_response(R"({"topics": [{"id": "a", "name": "A"}]})")
                  .error()
                  .starts_with("Failed to parse topics JSON: "));
  // The quoted reply is limited by bytes: 199 letters and a two-byte character make 201 bytes, the
  // 200th falls inside that character, and the quote ends after 199. A limit of 200 characters
  // would have kept it.
  const std::string long_reply = std::string(199, 'x') + "\xc3\xa9";
  EXPECT_TRUE(
      parse_topic_response(long_reply).error().ends_with(". Response: " + std::string(199, 'x')));
}

TEST_F(TopicCalls, OneReAskAfterAnUnreadableReply) {
  server_.script(testing::OPENAI_CHAT_PATH, {Reply::json(200, openai_text("nope")),
                                             Reply::json(200, openai_text(TOPICS_JSON))});
  auto topics = topic_json_retry(env_, "openai", "m", "SYS", "first");
  ASSERT_TRUE(topics) << topics.error();
  const auto seen = server_.requests_to(testing::OPENAI_CHAT_PATH);
  ASSERT_EQ(seen.size(), 2u);
  // Index 0 of the messages is the system text and index 1 the user text, which is where the
  // re-ask carries the parser's error.
  const std::string again = seen[1].json()["messages"][1]["content"];
  EXPECT_EQ(
      again,
      "Your previous response was not valid JSON. The error was: " +
          parse_topic_response("nope").error() +
          "\n\nPlease output ONLY valid JSON matching the schema, no markdown fences:\n"
          R"({"topics": [{"id": "...", "name": "...", "description": "...", "keywords": ["..."]}]})");
  // The last scripted reply is served again for later requests, so this one entry answers both the
  // first request and the re-ask. The error handed back is then the parser's own, without a
  // prefix.
  server_.script(testing::OPENAI_CHAT_PATH, {Reply::json(200, openai_text("still not"))});
  EXPECT_EQ(topic_json_retry(env_, "openai", "m", "SYS", "first").error(),
            parse_topic_response("still not").error());
}

TEST(TopicLines, ConversationLineAndBatches) {
  // Lines of the prompt are joined with one space. A prompt of two line breaks yields two empty
  // lines, whose join is a single space, so the prompt line is still written; one line break
  // yields one empty line, the join is empty and the prompt line is left out.
  const std::vector<std::pair<ConversationKeywords, std::string>> cases = {
      {conversation("T"), "1. \"T\" \u2014 keywords: \n"},
      {conversation("T", {"a", "b"}, {"one\r\ntwo\nthree\nfour"}),
       "1. \"T\" \u2014 keywords: a, b\n   First prompt: one two three\n"},
      {conversation("T", {}, {"\n\n"}), "1. \"T\" \u2014 keywords: \n   First prompt:  \n"},
      {conversation("T", {}, {"\n"}), "1. \"T\" \u2014 keywords: \n"},
      // The vault's separators after a message are dropped, "---" inside the text stays.
      {conversation("T", {}, {"a --- b\n\n---"}),
       "1. \"T\" \u2014 keywords: \n   First prompt: a --- b\n"},
      {conversation("T", {}, {"a\n---\n \n---"}),
       "1. \"T\" \u2014 keywords: \n   First prompt: a\n"},
      {conversation("T", {}, {"---"}), "1. \"T\" \u2014 keywords: \n"},
      {conversation("T", {}, {std::string(300, 'y')}),
       "1. \"T\" \u2014 keywords: \n   First prompt: " + std::string(200, 'y') + "\n"},
  };
  for (const auto& [c, line] : cases) EXPECT_EQ(format_conversation_line(1, c), line);
  std::vector<std::string> many;
  for (int i = 0; i < 20; ++i) many.push_back("k" + std::to_string(i));
  // Of k0 to k19 the first fifteen, k0 to k14, are kept, so k15 is the first term that must be
  // missing.
  EXPECT_EQ(format_conversation_line(3, conversation("X", many)).find("k15"), std::string::npos);

  // Lines are numbered within their batch; a line longer than the limit stands alone.
  const std::vector<ConversationKeywords> list = {conversation("aaaa"), conversation("b"),
                                                  conversation(std::string(100, 'c')),
                                                  conversation("d")};
  // The lines take 25 and 22 bytes, so the limit is 47 and the first batch fills it exactly, which
  // shows that the limit is inclusive. The third line has 121 bytes and is neither joined to a
  // batch nor dropped.
  const std::size_t first_two = format_conversation_list({list[0], list[1]}).size();
  EXPECT_EQ(split_conversation_batches(list, first_two),
            (std::vector<std::pair<std::size_t, std::size_t>>{{0, 2}, {2, 3}, {3, 4}}));
  EXPECT_EQ(build_consolidation_prompt({{"web", "Web", "D", {"a", "b"}}}),
            "Consolidate these 1 topics discovered from separate conversation batches:\n\n"
            "1. Web (web)\n   D\n   Keywords: a, b\n\n");
}

TEST_F(TopicCalls, DiscoveryBatchesPastTheLimitAndConsolidates) {
  // One title sized so that the whole list is exactly 100,000 bytes, then one byte more.
  const std::string overhead = format_conversation_line(1, conversation("")).substr(0);
  auto sized = [&](std::size_t total) {
    return std::vector<ConversationKeywords>{
        conversation(std::string(total - overhead.size(), 't'))};
  };
  server_.script(testing::OPENAI_CHAT_PATH, {Reply::json(200, openai_text(TOPICS_JSON))});
  ASSERT_TRUE(discover_topics(env_, "openai", "m", sized(100'000)));
  EXPECT_EQ(server_.count_to(testing::OPENAI_CHAT_PATH), 1u);
  ASSERT_TRUE(discover_topics(env_, "openai", "m", sized(100'001)));  // one batch, no merge
  EXPECT_EQ(server_.count_to(testing::OPENAI_CHAT_PATH), 2u);

  // Three batches, the second failing twice: the merge sees batches 1 and 3.
  std::vector<ConversationKeywords> three;
  // Each line is 60,021 bytes; two together pass 100,000, so every conversation becomes a batch of
  // its own.
  for (char c : {'a', 'b', 'c'}) three.push_back(conversation(std::string(60'000, c)));
  int call = 0;
  // The replies depend on the order of requests: 1 is the first batch, 2 and 3 are the second
  // batch and its re-ask, 4 is the third batch and 5 the consolidation. A change in the number of
  // re-asks shifts all later numbers.
  server_.route(testing::OPENAI_CHAT_PATH, [&](const testing::RecordedRequest&) {
    ++call;
    if (call == 2 || call == 3) return Reply::json(200, openai_text("broken"));
    if (call == 5) {
      return Reply::json(200, openai_text(R"({"topics": [{"id": "all", "name": "All",
          "description": "", "keywords": []}]})"));
    }
    return Reply::json(200, openai_text(TOPICS_JSON));
  });
  ::testing::internal::CaptureStderr();
  auto merged = discover_topics(env_, "openai", "m", three);
  // Capturing ends before the first assertion, because a failing ASSERT leaves the test at once
  // and would leave standard error captured.
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ((*merged)[0].id, "all");
  EXPECT_NE(said.find("Batch 2/3 topic discovery failed: Failed to parse topics JSON: "),
            std::string::npos);
  const auto last = server_.requests_to(testing::OPENAI_CHAT_PATH).back().json();
  EXPECT_EQ(last["messages"][0]["content"], std::string(TOPIC_CONSOLIDATION_PROMPT));
  // Batches 1 and 3 both returned the topic "web", and both are counted: equal ids are not merged
  // before the model sees them.
  EXPECT_TRUE(std::string(last["messages"][1]["content"])
                  .starts_with("Consolidate these 2 topics discovered from separate conversation "
                               "batches:\n\n1. Web (web)"));

  // Every batch failing: the error says why, each different cause once.
  save_config_with([](AppConfig& c) { c.anthropic_api_key.reset(); });
  ::testing::internal::CaptureStderr();
  // Here the key is unset rather than empty, and the error is the same. All three batches meet it,
  // yet it appears once.
  auto unkeyed = discover_topics(env_, "anthropic", "m", three);
  call = 0;
  server_.route(testing::OPENAI_CHAT_PATH, [&](const testing::RecordedRequest&) {
    // Only the very first reply is unreadable. Its re-ask gets an empty topic list, so the first
    // batch ends with the same error as the other two, and the parse error of "broken" does not
    // show up in the result.
    return Reply::json(200, openai_text(++call == 1 ? "broken" : "{\"topics\": []}"));
  });
  auto unusable = discover_topics(env_, "openai", "m", three);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(unkeyed.error(),
            "All topic discovery batches failed: Anthropic API key not configured. Set it in "
            "Settings.");
  EXPECT_EQ(unusable.error(), "All topic discovery batches failed: LLM returned zero topics");
}

TEST(TopicClassification, RepliesToPositions) {
  // With n = 3 the numbers 1, 2, 2 become 0, 1, 1, so repeats are kept. 0, 99 and -1 are out of
  // range, 1.5 and 2.0 are not integers (not even 2.0) and "3" is a string. The topic "none" loses
  // its only number and with it its entry.
  const auto map = parse_classification_response(
      R"(sure: {"web": [1, 2, 2, 0, 99, -1, 1.5, 2.0, "3"], "none": [7]})", 3);
  EXPECT_EQ(map.at("web"), (std::vector<std::size_t>{0, 1, 1}));
  EXPECT_FALSE(map.contains("none"));
  EXPECT_TRUE(parse_classification_response(R"({"web": 1})", 3).empty());
  EXPECT_TRUE(parse_classification_response("nothing", 3).empty());
}

TEST_F(TopicCalls, ClassificationReAsksAndBatches) {
  const std::vector<Topic> topics = {{"web", "Web", "D", {}}, {"web", "Twin", "", {}}};
  const std::vector<ConversationKeywords> two = {conversation("a"), conversation("b")};
  // "{}" is valid JSON but names no topic, which is enough for a re-ask. The second reply's number
  // 2 is position 1.
  server_.script(testing::OPENAI_CHAT_PATH, {Reply::json(200, openai_text("{}")),
                                             Reply::json(200, openai_text(R"({"web":[2]})"))});
  auto assigned = classify_conversations(env_, "openai", "m", topics, two).value();
  ASSERT_EQ(assigned.size(), 2u);
  EXPECT_EQ(assigned[0].positions, (std::vector<std::size_t>{1}));
  EXPECT_EQ(assigned[1].positions, (std::vector<std::size_t>{1}));  // same id, same positions
  const auto seen = server_.requests_to(testing::OPENAI_CHAT_PATH);
  ASSERT_EQ(seen.size(), 2u);
  const std::string first = seen[0].json()["messages"][1]["content"];
  EXPECT_EQ(first,
            "Topics:\n- Web (id: web): D\n- Twin (id: web): \n\nConversations:\n"
            "1. \"a\" \u2014 keywords: \n2. \"b\" \u2014 keywords: \n");
  // The re-ask puts its instruction in front of the complete first input, so the model has the
  // topics and the numbering again.
  EXPECT_EQ(std::string(seen[1].json()["messages"][1]["content"]),
            "Your previous response was not valid JSON. Please output ONLY a JSON object mapping "
            "topic IDs to arrays of conversation numbers, e.g. {\"web-dev\": [1, 3], \"ml\": [2, "
            "5]}. If no conversations match any topic, output {}.\n\n" +
                first);

  // 10 topics and 330 conversations are batched; 1 in the second batch is its first entry.
  std::vector<Topic> ten;
  for (int i = 0; i < 10; ++i) ten.push_back({"t" + std::to_string(i), "T", "", {}});
  std::vector<ConversationKeywords> many;
  // The lines are 421 to 423 bytes long, 139,482 in all. The first batch takes 236 of them (99,720
  // bytes), the second the other 94.
  for (int i = 0; i < 330; ++i) many.push_back(conversation(std::string(400, 'x')));
  // Every batch gets this same reply, and its 1 means the first line of that batch, so the
  // positions expected for t1 are the batch starts, 0 and 236.
  server_.script(testing::OPENAI_CHAT_PATH, {Reply::json(200, openai_text(R"({"t1":[1]})"))});
  const std::size_t before = server_.count_to(testing::OPENAI_CHAT_PATH);
  auto batched = classify_conversations(env_, "openai", "m", ten, many).value();
  const std::size_t requests = server_.count_to(testing::OPENAI_CHAT_PATH) - before;
  // With a single request the expected list would be just 0, and the shift by the batch start
  // would go untested.
  ASSERT_GT(requests, 1u);
  const auto batches = split_conversation_batches(many, TOPIC_BATCH_BYTES);
  ASSERT_EQ(batches.size(), requests);
  std::vector<std::size_t> expected;
  for (const auto& b : batches) expected.push_back(b.first);
  EXPECT_EQ(batched[1].positions, expected);
  // A topic that no reply names still has its assignment, with no positions.
  EXPECT_TRUE(batched[0].positions.empty());
  // 10 topics and 328 conversations fit in one request.
  many.resize(328);
  // The 328 lines still make 138,636 bytes, more than TOPIC_BATCH_BYTES, so that constant sizes
  // the batches but is not the threshold at which classification starts to batch.
  ASSERT_TRUE(classify_conversations(env_, "openai", "m", ten, many));
  EXPECT_EQ(server_.count_to(testing::OPENAI_CHAT_PATH) - before, requests + 1);
}

}  // namespace
}  // namespace nusk
