/*
 * Runs the request functions against a fake HTTP server on loopback and checks both sides: what
 * was sent (path, headers, JSON body, number of requests) and what the caller gets back. Each test
 * scripts replies by path, calls a function through the fixture's `env_`, and then reads the
 * recorded requests. Error texts are compared in full where this code decides them, and by their
 * beginning where a parser or the HTTP client supplies the rest. The fallback tests also count
 * requests, to show which models were asked at all.
 */
#include "digest/requests.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "chat/provider.hpp"
#include "digest/testing.hpp"
#include "fake_provider.hpp"
#include "ports.hpp"

namespace nusk::digest {
namespace {

using nlohmann::json;
using nusk::testing::Reply;

// Three different keys, so a header shows not only that a key was sent but that it was the right
// provider's.
AppConfig keyed() {
  AppConfig config;
  config.openai_api_key = "sk-openai";
  config.anthropic_api_key = "sk-ant";
  config.openrouter_api_key = "sk-or";
  return config;
}

// The address override lives in the process environment, so it is removed after each test;
// otherwise it would redirect the Anthropic requests of later tests in the same process.
class Requests : public testing::DigestFixture {
 protected:
  void TearDown() override { unsetenv("NUSK_ANTHROPIC_BASE_URL"); }
};

// Each provider kind: where the request goes, what it carries, and where the text is read.
TEST_F(Requests, EachKindSendsItsRequestAndReadsItsReplyPath) {
  // `path` selects both the scripted reply and the recorded requests, so each case needs a path of
  // its own for the count of one below to hold.
  struct Case {
    const char* provider;
    const char* path;
    Reply reply;
    std::vector<std::pair<std::string, std::string>> headers;  // expected, "" = absent
    json extra;                                                // body members besides the two
  };
  // The last case uses a name that is no provider, to show that it reaches Ollama, without either
  // key header.
  const Case cases[] = {
      {"openai",
       "/v1/chat/completions",
       Reply::json(200, {{"choices", {{{"message", {{"content", "from openai"}}}}}}}),
       {{"authorization", "Bearer sk-openai"},
        {"content-type", "application/json"},
        {"x-title", ""}},
       json::object()},
      {"openrouter",
       "/api/v1/chat/completions",
       Reply::json(200, {{"choices", {{{"message", {{"content", "from openrouter"}}}}}}}),
       {{"authorization", "Bearer sk-or"}, {"x-title", "Nusk"}},
       json::object()},
      {"anthropic",
       "/v1/messages",
       Reply::json(200, {{"content", {{{"text", "from anthropic"}}}}}),
       {{"x-api-key", "sk-ant"}, {"anthropic-version", "2023-06-01"}, {"authorization", ""}},
       {{"max_tokens", 2048}}},
      {"something",
       "/api/chat",
       Reply::json(200, {{"message", {{"content", "from ollama"}}}}),
       {{"authorization", ""}, {"x-api-key", ""}},
       {{"stream", false}}},
  };
  for (const auto& c : cases) {
    server_.script(c.path, {c.reply});
    auto text = summarize_conversation_llm(env_, c.provider, "m1", "the prompt", keyed());
    ASSERT_TRUE(text) << c.provider << ": " << text.error();
    auto requests = server_.requests_to(c.path);
    ASSERT_EQ(requests.size(), 1u) << c.provider;
    const auto& sent = requests.back();
    EXPECT_EQ(sent.method, "POST");
    for (const auto& [name, value] : c.headers) EXPECT_EQ(sent.header(name), value) << c.provider;
    // The whole body is compared, so a member sent to the wrong provider, such as max_tokens to
    // OpenAI, fails the case too.
    json body = {{"model", "m1"}, {"messages", {{{"role", "user"}, {"content", "the prompt"}}}}};
    body.update(c.extra);
    EXPECT_EQ(sent.json(), body) << c.provider;
    // The path is compared as a std::string because two const char pointers would compare
    // addresses. "something" is answered by Ollama, so its expected text cannot be built from the
    // provider's name.
    EXPECT_EQ(*text,
              std::string("from ") + (c.path == std::string("/api/chat") ? "ollama" : c.provider));
  }
  // A reply without the path's text is the empty text, not an error.
  server_.script("/v1/chat/completions", {Reply::json(200, {{"choices", json::array()}})});
  EXPECT_EQ(summarize_conversation_llm(env_, "openai", "m", "p", keyed()), "");
}

TEST_F(Requests, FailuresReadAsTheirLabelledTexts) {
  // The refusal quotes the very key that keyed() sets, so the expected text shows it replaced.
  server_.script("/v1/chat/completions", {Reply::text(401, "bad key sk-openai")});
  server_.script("/api/v1/chat/completions", {Reply::text(429, "slow down")});
  // Status 200 gets past the status check, so the failure comes from parsing. Only the label is
  // compared, since the rest is the parser's wording.
  server_.script("/v1/messages", {Reply::text(200, "not json")});
  EXPECT_EQ(summarize_conversation_llm(env_, "openai", "m", "p", keyed()).error(),
            "OpenAI digest error 401 Unauthorized: bad key [redacted]");
  EXPECT_EQ(summarize_conversation_llm(env_, "openrouter", "m", "p", keyed()).error(),
            "OpenRouter digest error 429 Too Many Requests: slow down");
  EXPECT_TRUE(summarize_conversation_llm(env_, "anthropic", "m", "p", keyed())
                  .error()
                  .starts_with("Anthropic digest parse error: "));
  // Of a long refusal only the part read is quoted, cut before the character it splits.
  const std::string read(chat::MAX_ERROR_BODY_BYTES - 1, 'x');
  // The character takes three bytes and its first is the last byte within the limit. The other two
  // fall outside, so the whole character is dropped and only the x's remain.
  server_.script("/v1/chat/completions", {Reply::text(401, read + "\xE4\xB8\xAD and more")});
  EXPECT_EQ(summarize_conversation_llm(env_, "openai", "m", "p", keyed()).error(),
            "OpenAI digest error 401 Unauthorized: " + read);

  // A missing key is refused before anything is sent; an empty one is sent.
  const std::size_t before = server_.requests().size();
  // The two entry points word a missing key differently, so each is checked; the unchanged request
  // count then shows that neither reached the server.
  EXPECT_EQ(summarize_conversation_llm(env_, "openrouter", "m", "p", AppConfig{}).error(),
            "OpenRouter API key missing");
  EXPECT_EQ(request_digest_text(env_, AppConfig{}, "anthropic", "p").error(),
            "Anthropic API key not configured. Set it in Settings.");
  EXPECT_EQ(server_.requests().size(), before);
  AppConfig empty_key;
  // The optional now holds a value, so the missing-key check passes. The header is then "Bearer "
  // with nothing after it, and back() picks this request from the earlier ones to the same path.
  empty_key.openai_api_key = "";
  (void)summarize_conversation_llm(env_, "openai", "m", "p", empty_key);
  EXPECT_EQ(server_.requests_to("/v1/chat/completions").back().header("authorization"), "Bearer ");

  // Nothing listening, and a provider that never answers: both end as failed requests.
  chat::ChatEnv closed = env_;
  // Nothing listens on the chosen port, so the connection is refused at once and no time limit has
  // to run out.
  closed.endpoints = http::Endpoints::all_at("http://127.0.0.1:" +
                                             std::to_string(nusk::testing::free_loopback_port()));
  // Ollama's failures name their causes, the others' the client's text alone.
  for (const std::string& failed :
       {summarize_conversation_llm(closed, "ollama", "m", "p", keyed()).error(),
        request_digest_text(closed, keyed(), "ollama", "p").error()}) {
    // Both functions are tried because they share the sending code but reach it by different key
    // checks and model choices.
    EXPECT_TRUE(failed.starts_with("Ollama digest request failed: ")) << failed;
    EXPECT_NE(failed.find(" | caused by: Connection refused"), std::string::npos) << failed;
  }
  const std::string refused = request_digest_text(closed, keyed(), "openai", "p").error();
  EXPECT_TRUE(refused.starts_with("OpenAI digest request failed: ")) << refused;
  EXPECT_EQ(refused.find("caused by"), std::string::npos) << refused;
  // The fixture's client gives up after 1.5 seconds in total, which is what ends this request and
  // keeps the test short.
  server_.script("/v1/chat/completions", {Reply::hanging()});
  EXPECT_TRUE(request_digest_text(env_, keyed(), "openai", "p")
                  .error()
                  .starts_with("OpenAI digest request failed: "));
}

TEST_F(Requests, AnthropicBaseUrlIsTheWholeAddressAndNeedsAPrivateOrSecureRoute) {
  server_.script("/custom/endpoint", {Reply::json(200, {{"content", {{{"text", "here"}}}}})});
  // The server speaks plain http, yet the key may go there because it is on loopback. The value is
  // used as it stands: with "/v1/messages" appended, the request would miss the scripted path.
  setenv("NUSK_ANTHROPIC_BASE_URL", (server_.base_url() + "/custom/endpoint").c_str(), 1);
  EXPECT_EQ(request_digest_text(env_, keyed(), "anthropic", "p"), "here");
  EXPECT_EQ(server_.requests_to("/custom/endpoint").size(), 1u);

  // Names under .invalid never resolve, so a request that was really tried would fail with a
  // lookup error. The refusal text shows that the check came first.
  setenv("NUSK_ANTHROPIC_BASE_URL", "http://example.invalid/v1/messages", 1);
  auto refused = summarize_conversation_llm(env_, "anthropic", "m", "p", keyed());
  EXPECT_EQ(refused.error(),
            "Anthropic digest request failed: Refusing to send an API key to example.invalid "
            "without HTTPS");
}

// The same reply text everywhere keeps the attention on the path and the model sent. "OpenAI" in
// capitals and no provider at all both have to end at Ollama with the configured model.
TEST_F(Requests, DigestUsesItsFixedModelsAndOllamaForAnythingElse) {
  server_.script("/v1/chat/completions",
                 {Reply::json(200, {{"choices", {{{"message", {{"content", "d"}}}}}}})});
  server_.script("/api/v1/chat/completions",
                 {Reply::json(200, {{"choices", {{{"message", {{"content", "d"}}}}}}})});
  server_.script("/v1/messages", {Reply::json(200, {{"content", {{{"text", "d"}}}}})});
  server_.script("/api/chat", {Reply::json(200, {{"message", {{"content", "d"}}}})});
  AppConfig with_local = keyed();
  with_local.ollama_model = "local-model";
  const std::pair<std::optional<std::string>, std::pair<const char*, const char*>> cases[] = {
      {"openai", {"/v1/chat/completions", "gpt-5-nano"}},
      {"openrouter", {"/api/v1/chat/completions", "openai/gpt-5-nano"}},
      {"anthropic", {"/v1/messages", "claude-sonnet-4-20250514"}},
      {"OpenAI", {"/api/chat", "local-model"}},
      {std::nullopt, {"/api/chat", "local-model"}},
  };
  for (const auto& [provider, expected] : cases) {
    // Comparing an expected with a plain value is true only if it holds that value, so an error
    // fails here as well.
    ASSERT_EQ(request_digest_text(env_, with_local, provider, "p"), "d");
    EXPECT_EQ(server_.requests_to(expected.first).back().json()["model"], expected.second);
  }
  (void)request_digest_text(env_, keyed(), "ollama", "p");
  EXPECT_EQ(server_.requests_to("/api/chat").back().json()["model"], "gemma3:1b");
}

TEST_F(Requests, JudgmentTriesChatThenAgenticModels) {
  // No keys are set at first, so the Anthropic fallback fails before sending anything and its
  // error is known exactly.
  AppConfig config;
  config.model_assignments = ModelAssignments{
      {"chat", {{"ollama", "local"}, {"openrouter", "x/y:free"}}},
      {"agentic", {{"anthropic", "claude-x"}}},
  };
  server_.script("/api/chat", {Reply::text(500, "down")});
  auto failed = request_summary_judgment(env_, config, "T", "file");
  ASSERT_FALSE(failed);
  // The first model's failure leads; the fallback's is added after it.
  EXPECT_EQ(failed.error().first,
            "[ollama/local] Ollama digest error 500 Internal Server Error: down");
  EXPECT_EQ(failed.error().text,
            "[ollama/local] Ollama digest error 500 Internal Server Error: down; fallback "
            "[anthropic/claude-x] Anthropic API key missing");
  // One request after a 500: a failed model is not asked again, the next one is.
  EXPECT_EQ(server_.count_to("/api/chat"), 1u);
  EXPECT_EQ(server_.count_to("/api/v1/chat/completions"), 0u);  // a free model is never asked

  // A reply that holds no judgment: the next model; its excerpt is cut on a character.
  config.anthropic_api_key = "k";
  // 199 x's and the two-byte é make 200 characters in 201 bytes. The excerpt therefore ends with
  // the whole é and loses "tail"; a cut at 200 bytes would split it.
  const std::string long_reply(199, 'x');
  server_.script("/api/chat",
                 {Reply::json(200, {{"message", {{"content", long_reply + "\u00e9tail"}}}})});
  // The judgment is wrapped in a code fence and has only a summary, and it is still accepted.
  // Since the local reply cannot be parsed, "S" can only come from the second model.
  server_.script(
      "/v1/messages",
      {Reply::json(200, {{"content", {{{"text", "```json\n{\"summary\":\"S\"}\n```"}}}}})});
  auto judgment = request_summary_judgment(env_, config, "T", "file");
  ASSERT_TRUE(judgment) << judgment.error().text;
  EXPECT_EQ(judgment->summary, "S");
  AppConfig local_only;
  // With a single model the text has no "; fallback" part, so the excerpt's end can be compared
  // exactly.
  local_only.model_assignments = ModelAssignments{{"chat", {{"ollama", "local"}}}};
  EXPECT_EQ(request_summary_judgment(env_, local_only, "T", "file").error().text,
            "[ollama/local] could not parse JSON. Raw: " + long_reply + "\u00e9");
  server_.script("/v1/messages", {Reply::json(200, {{"content", {{{"text", "no"}}}}})});
  EXPECT_EQ(request_summary_judgment(env_, config, "T", "file").error().text,
            "[ollama/local] could not parse JSON. Raw: " + long_reply +
                "\u00e9; fallback "
                "[anthropic/claude-x] could not parse JSON. Raw: no");

  // A role whose models are all free gives the same error as a config without assignments, which
  // the next check covers through `first`.
  AppConfig only_free;
  only_free.model_assignments = ModelAssignments{{"chat", {{"openrouter", "a/b:free"}}}};
  EXPECT_EQ(request_summary_judgment(env_, only_free, "T", "f").error().text,
            "No chat/agentic models configured");
  EXPECT_EQ(request_summary_judgment(env_, AppConfig{}, "T", "f").error().first,
            "No chat/agentic models configured");
}

TEST_F(Requests, EmbeddingFallsBackAndKeepsOnlyNumbers) {
  AppConfig config = keyed();
  // Each entry plays a part: "cohere" is refused without a request, "empty" answers with no
  // numbers, "e" gives the result, and "o" would be asked only if "e" failed.
  config.model_assignments = ModelAssignments{
      {"embeddings", {{"cohere", "c"}, {"ollama", "empty"}, {"ollama", "e"}, {"openai", "o"}}}};
  // Counts calls so that the first Ollama model gets an empty list and the second a mixed one,
  // from which "x" is dropped.
  int ollama_calls = 0;
  server_.route("/api/embeddings", [&](const nusk::testing::RecordedRequest&) {
    return ++ollama_calls == 1 ? Reply::json(200, {{"embedding", json::array()}})
                               : Reply::json(200, {{"embedding", {1.5, "x", 2}}});
  });
  SummaryJudgment judgment;
  judgment.summary = "S";
  judgment.key_topics = {"a", "b"};
  EXPECT_EQ(request_summary_embedding(env_, config, judgment), (std::vector<double>{1.5, 2}));
  auto sent = server_.requests_to("/api/embeddings");
  // Two requests for four entries: the unsupported provider sent none and the search stopped
  // before OpenAI.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].json(), (json{{"model", "e"}, {"prompt", "S\na, b"}}));

  // Now the first model fails with a status and not with an empty list, and the fallback crosses
  // to the other provider.
  config.model_assignments = ModelAssignments{{"embeddings", {{"ollama", "e"}, {"openai", "o"}}}};
  server_.script("/api/embeddings", {Reply::text(500, "down")});
  server_.script("/v1/embeddings", {Reply::json(200, {{"data", {{{"embedding", {0.25}}}}}})});
  judgment.key_topics.clear();
  EXPECT_EQ(request_summary_embedding(env_, config, judgment), (std::vector<double>{0.25}));
  // Copied by value, because the vector it comes from is gone at the end of this statement.
  const auto openai = server_.requests_to("/v1/embeddings").back();
  EXPECT_EQ(openai.json(), (json{{"model", "o"}, {"input", "S\n"}}));
  EXPECT_EQ(openai.header("authorization"), "Bearer sk-openai");

  // When no model gives numbers the caller gets an empty vector, with no error to read.
  server_.script("/v1/embeddings", {Reply::text(500, "down")});
  EXPECT_TRUE(request_summary_embedding(env_, config, judgment).empty());
}

}  // namespace
}  // namespace nusk::digest
