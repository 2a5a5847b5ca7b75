/*
 * Exercises the chat commands and the functions behind them against a scripted local HTTP server.
 * Apart from the catalogue's filter rules, the tests run on ChatFixture or a class derived from
 * it. A typical test saves keys and a privacy mode, scripts the reply for a path, makes the call,
 * then compares both the result and the request the server recorded. Scripts and config are
 * replaced in the middle of tests, so the order of steps inside a test matters. OverlayRoute goes
 * one layer further out and runs the ingest server on a thread, with the overlay chat behind it.
 */
#include <future>

#include "chat/commands.hpp"
#include "chat/models.hpp"
#include "chat/overlay.hpp"
#include "chat/prompts.hpp"
#include "chat/testing.hpp"
#include "chat/titles.hpp"
#include "db/conversation_store.hpp"
#include "db/index_db.hpp"
#include "state/states.hpp"
#include "records/agent.hpp"
#include "records/conversation.hpp"
#include "records/ingest.hpp"
#include "records/models.hpp"
#include "server/server.hpp"
#include "state/testing.hpp"

namespace nusk::chat::testing {
namespace {

using nusk::testing::ANTHROPIC_MESSAGES_PATH;
using nusk::testing::OPENAI_CHAT_PATH;
using nusk::testing::OPENROUTER_CHAT_PATH;

// A complete, unstreamed reply with one choice. `content` is JSON and not a string because a
// provider may also send an array of text parts, which one of the title cases does.
json openai_reply_with(const json& content) {
  return {{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", content}}},
                                    {"finish_reason", "stop"}}})}};
}

// --- Titles ---------------------------------------------------------------------------------

using Titles = ChatFixture;

// Four replies of different shapes must all come out as "Centering Divs", while the request bodies
// differ by provider: the name of the token limit, the place of the system prompt and the extra
// fields are compared as whole JSON values, so an unexpected field fails the test too.
TEST_F(Titles, RequestsOfEachKind) {
  const json system = {{"role", "system"}, {"content", TITLE_PROMPT}};
  const json user = {{"role", "user"}, {"content", "How do I center a div?"}};
  struct Case {
    const char* platform;
    const char* path;
    std::string privacy;
    Reply reply;
    json body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // The first reply has blanks, quotes and a newline to be cleaned off. The third is an event
  // stream although the request said "stream": false, and its deltas "Centering " and "Divs" must
  // be joined. The fourth has its content as an array of parts. Restricted mode adds the
  // "provider" object at OpenRouter but leaves the OpenAI body as it is.
  const Case cases[] = {
      {"openai", OPENAI_CHAT_PATH, "restricted",
       Reply::json(200, openai_reply_with("  \"Centering Divs\"\n")),
       {{"max_completion_tokens", 1000}, {"messages", {system, user}}, {"model", "m"}, {"stream", false}},
       {{"authorization", "Bearer sk-openai"}, {"x-title", ""}}},
      {"anthropic", ANTHROPIC_MESSAGES_PATH, "",
       Reply::json(200, {{"content", {{{"type", "text"}, {"text", "Centering Divs"}}}}}),
       {{"max_tokens", 30}, {"messages", {user}}, {"model", "m"}, {"system", TITLE_PROMPT}},
       {{"x-api-key", "sk-ant"}, {"anthropic-version", "2023-06-01"}, {"x-title", ""}}},
      {"openrouter", OPENROUTER_CHAT_PATH, "",
       Reply::text(200, "data: {\"choices\":[{\"delta\":{\"content\":\"Centering \"}}]}\n"
                        "data: {\"choices\":[{\"delta\":{\"content\":\"Divs\"}}]}\ndata: [DONE]\n",
                   "text/event-stream; charset=utf-8"),
       {{"max_tokens", 10000}, {"messages", {system, user}}, {"model", "m"}, {"stream", false}},
       {{"authorization", "Bearer sk-or"}, {"x-title", "Nusk"}}},
      {"openrouter", OPENROUTER_CHAT_PATH, "restricted",
       Reply::json(200, openai_reply_with(json::array({{{"type", "text"}, {"text", "Centering Divs"}}}))),
       {{"max_tokens", 10000}, {"messages", {system, user}}, {"model", "m"}, {"stream", false},
        {"provider", {{"zdr", true}}}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + " " + c.privacy);
    // generate_title is given no config, so the keys and the mode must be saved before the call.
    // Saving them in each pass also sets the mode anew for cases that share a path.
    save_keys(c.privacy);
    server_.script(c.path, {c.reply});
    auto title = generate_title(env_, {c.platform, "m", "How do I center a div?"});
    ASSERT_TRUE(title) << title.error();
    EXPECT_EQ(*title, "Centering Divs");
    // Two cases use the OpenRouter path, so the last recorded request is the one that belongs to
    // this pass.
    const auto seen = server_.requests_to(c.path).back();
    EXPECT_EQ(seen.json(), c.body);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(seen.header(name), value) << name;
  }
}

// Covers the cleaning on its own first, then what counts as an empty title or a failure for each
// platform.
TEST_F(Titles, CleaningAndFailures) {
  EXPECT_EQ(clean_title("  \"Quantum Entanglement\"\n"), "Quantum Entanglement");
  EXPECT_EQ(clean_title("\"\""), "");
  // Double quotes are stripped at the ends even without a partner, as the one after "two" shows;
  // single quotes and the inner line break stay.
  EXPECT_EQ(clean_title(" 'Line one'\nLine two\" "), "'Line one'\nLine two");

  struct Case {
    const char* platform;
    const char* path;
    Reply reply;
    // A title must match in full; an error is compared as a prefix, because some messages go on
    // with the parser's or the transport's own text.
    std::string result;  // title, or the error when `fails`
    bool fails;
  };
  const std::string long_body(2000, 'z');
  // Emptiness is judged differently by platform. A reply of two quote characters is accepted and
  // cleans to "". Blanks alone are an error at OpenAI, yet at OpenRouter they give an empty title,
  // and there the error comes only for a string of length zero. The echoed responses show
  // "finish_reason" before "message" because nlohmann::json sorts object keys.
  const Case cases[] = {
      {"ollama", OPENAI_CHAT_PATH, Reply::text(200, ""), "Unknown platform: ollama", true},
      {"OpenAI", OPENAI_CHAT_PATH, Reply::text(200, ""), "Unknown platform: OpenAI", true},
      {"openai", OPENAI_CHAT_PATH, Reply::json(200, openai_reply_with("\"\"")), "", false},
      {"openrouter", OPENROUTER_CHAT_PATH, Reply::json(200, openai_reply_with("   ")), "", false},
      {"openai", OPENAI_CHAT_PATH, Reply::json(200, openai_reply_with("  ")),
       R"(OpenAI returned empty title. Response: {"choices":[{"finish_reason":"stop","message":{"content":"  ","role":"assistant"}}]})",
       true},
      {"openrouter", OPENROUTER_CHAT_PATH, Reply::json(200, openai_reply_with("")),
       R"(OpenRouter returned empty title. Response: {"choices":[{"finish_reason":"stop","message":{"content":"","role":"assistant"}}]})",
       true},
      {"anthropic", ANTHROPIC_MESSAGES_PATH, Reply::text(401, long_body),
       "Anthropic API error (401 Unauthorized): " + long_body.substr(0, 500), true},
      {"openai", OPENAI_CHAT_PATH, Reply::text(200, "nope"), "Failed to parse response: ", true},
      {"openrouter", OPENROUTER_CHAT_PATH, Reply::text(200, "nope", "text/plain"),
       "Failed to parse OpenRouter response as JSON (content-type: text/plain, content-encoding: unknown): ",
       true},
      {"anthropic", ANTHROPIC_MESSAGES_PATH, Reply::hanging(), "Title generation failed: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    server_.script(c.path, {c.reply});
    // Counted before the call so that the check at the end of the pass can show that an unknown
    // platform caused no traffic. "OpenAI" is among them: platform names are compared with their
    // case.
    const std::size_t before = server_.requests().size();
    auto title = generate_title(env_, {c.platform, "m", "text"});
    if (c.fails) {
      ASSERT_FALSE(title);
      EXPECT_TRUE(title.error().starts_with(c.result)) << title.error();
    } else {
      ASSERT_TRUE(title) << title.error();
      EXPECT_EQ(*title, c.result);
    }
    if (std::string(c.platform) == "ollama" || std::string(c.platform) == "OpenAI") {
      EXPECT_EQ(server_.requests().size(), before) << "no request for an unknown platform";
    }
  }
  // A key saved as an empty string counts as no key.
  save_config_with([](AppConfig& config) { config.anthropic_api_key = ""; });
  EXPECT_EQ(generate_title(env_, {"anthropic", "m", "x"}).error(), "Anthropic API key not configured");
}

// --- Model catalogue ------------------------------------------------------------------------

TEST(ModelCatalogueRules, Filters) {
  // The case of the letters matters: "Codex-mini" passes here, while "codex-mini" is refused in
  // the next list.
  for (const char* id : {"gpt-4o", "Codex-mini", "o3"}) EXPECT_TRUE(is_chat_model_id(id)) << id;
  // An id is refused for a marker inside it even when its beginning would pass: "gpt-4o" is a chat
  // model, "gpt-4o-mini-tts" and "gpt-4o-transcribe" are not.
  for (const char* id : {"tts-1", "gpt-4o-mini-tts", "gpt-4o-realtime-preview", "whisper-1",
                         "text-embedding-3-small", "o3-deep-research", "codex-mini",
                         "gpt-4o-transcribe", "omni-moderation-latest"}) {
    EXPECT_FALSE(is_chat_model_id(id)) << id;
  }
  // The ":free" suffix is matched without regard to case or trailing blanks; ":fre" is shorter
  // than the suffix and must simply answer false.
  EXPECT_TRUE(is_free_model_id("some-model:free"));
  EXPECT_TRUE(is_free_model_id("SOME-MODEL:FREE "));
  EXPECT_FALSE(is_free_model_id(":fre"));
  // A blank display_name is passed over for the next usable label, which is trimmed. A label that
  // is not a string is ignored, leaving none.
  EXPECT_EQ(model_display_label({{"display_name", "  "}, {"name", " Nice "}}), "Nice");
  EXPECT_EQ(model_display_label({{"title", 5}}), std::nullopt);

  // An entry that says nothing about its output is taken to produce text. An explicit
  // has_text_output of true outweighs the modalities, and a top-level output_modalities outweighs
  // the one under "architecture".
  EXPECT_TRUE(openrouter_has_text_output(json::object()));
  EXPECT_TRUE(openrouter_has_text_output({{"has_text_output", true}, {"output_modalities", {"image"}}}));
  EXPECT_FALSE(openrouter_has_text_output({{"architecture", {{"output_modalities", {"image"}}}}}));
  EXPECT_FALSE(openrouter_has_text_output({{"output_modalities", {"image"}}, {"architecture", {{"output_modalities", {"text"}}}}}));

  // The slug nested in "endpoint" wins over "id", and both it and the author's slug are trimmed.
  auto info = openrouter_model_info({{"endpoint", {{"model_variant_slug", " v/slug "}}}, {"id", "other"},
                                     {"short_name", "Short"}, {"author", {{"slug", " acme "}}}});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->id, "v/slug");
  EXPECT_EQ(info->display_name, "Short");
  EXPECT_EQ(info->owned_by, "acme");
  // A canonical_slug that is present but empty rejects the entry; there is no falling back to the
  // "id" beside it.
  EXPECT_FALSE(openrouter_model_info({{"canonical_slug", ""}, {"id", "set"}}));
  EXPECT_FALSE(openrouter_model_info({{"slug", "SOME-MODEL:FREE "}}));
  EXPECT_EQ(openrouter_model_info({{"id", "x"}, {"owner", "Own"}})->owned_by, "Own");

  // Sorting goes by display name without regard to case, with the id standing in where there is no
  // name. The keys are thus "alpha", "a-model", "zeta" and "alpha"; "a-model" comes first because
  // '-' sorts before 'l'. The two equal names end as b-model, y, which is also their order in the
  // input.
  std::vector<ModelInfo> models = {{"b-model", "p", "Alpha", {}}, {"a-model", "p", {}, {}},
                                   {"z", "p", "Zeta", {}}, {"y", "p", "alpha", {}}};
  sort_model_infos(models);
  std::vector<std::string> ids;
  for (const auto& m : models) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a-model", "b-model", "y", "z"}));
}

using ModelCatalogue = ChatFixture;

// One successful listing per provider that is asked over HTTP, with entries chosen so that
// filtering, trimming and sorting all leave a mark on the output.
TEST_F(ModelCatalogue, AsksEachProvider) {
  // Of seven entries two survive. The numeric id is skipped without failing the list, the blanks
  // around " openai " are trimmed, and an empty owned_by is left out of the output altogether.
  server_.script("/v1/models",
                 {Reply::json(200, {{"data", {{{"id", "gpt-4o"}, {"owned_by", " openai "}},
                                              {{"id", "gpt-4o-realtime-preview"}},
                                              {{"id", "text-embedding-3-small"}},
                                              {{"id", "o3-deep-research"}},
                                              {{"id", "gpt-4o-mini-tts"}},
                                              {{"id", "a-model"}, {"owned_by", ""}},
                                              {{"id", 7}}}}})});
  // The key passed in has no effect for OpenAI: the header checked below carries the saved one.
  auto openai = list_models(env_, "openai", "ignored");
  ASSERT_TRUE(openai) << openai.error();
  EXPECT_EQ(model_infos_to_json(*openai),
            R"([{"id":"a-model","provider":"openai"},{"id":"gpt-4o","provider":"openai","owned_by":"openai"}])");
  EXPECT_EQ(server_.requests_to("/v1/models").back().header("authorization"), "Bearer sk-openai");

  // Free models are dropped here too, so "x:free" is missing from the result. The name serves as
  // both id and display name.
  server_.script("/api/tags", {Reply::json(200, {{"models", {{{"name", "llama3:latest"}}, {{"name", "x:free"}}}}})});
  auto ollama = list_models(env_, "ollama", std::nullopt);
  ASSERT_TRUE(ollama) << ollama.error();
  EXPECT_EQ(model_infos_to_json(*ollama),
            R"([{"id":"llama3:latest","provider":"ollama","display_name":"llama3:latest"}])");

  // Two of the four entries remain: a/one has image output alone and c/three:free is free, whereas
  // d/four lists just images but is kept by its has_text_output flag.
  const json finder = {{"data",
                        {{"models",
                          {{{"slug", "b/two"}, {"name", "Two"}, {"author", "B Corp"}},
                           {{"slug", "a/one"}, {"architecture", {{"output_modalities", {"image"}}}}},
                           {{"slug", "c/three:free"}},
                           {{"slug", "d/four"}, {"has_text_output", true}, {"output_modalities", {"image"}}}}}}}};
  server_.script("/api/frontend/models/find", {Reply::json(200, finder)});
  // For OpenRouter a given key goes before the saved one and is trimmed first.
  auto openrouter = list_models(env_, "openrouter", "  sk-given  ");
  ASSERT_TRUE(openrouter) << openrouter.error();
  EXPECT_EQ(model_infos_to_json(*openrouter),
            R"([{"id":"b/two","provider":"openrouter","display_name":"Two","owned_by":"B Corp"},)"
            R"({"id":"d/four","provider":"openrouter"}])");
  const auto asked = server_.requests_to("/api/frontend/models/find").back();
  EXPECT_EQ(asked.target, "/api/frontend/models/find?order=top-weekly");
  EXPECT_EQ(asked.header("authorization"), "Bearer sk-given");
  // The zero-retention list is not fetched outside restricted mode.
  EXPECT_EQ(server_.count_to("/api/v1/endpoints/zdr"), 0u);
  // A key of blanks counts as not given, so the saved key is used.
  ASSERT_TRUE(list_models(env_, "openrouter", "   "));
  EXPECT_EQ(server_.requests_to("/api/frontend/models/find").back().header("authorization"), "Bearer sk-or");
}

// In restricted mode the OpenRouter catalogue is cut down to the ids that a second endpoint lists,
// and the three cases cover how that endpoint can answer.
TEST_F(ModelCatalogue, RestrictedOpenRouterKeepsZeroRetentionModels) {
  save_keys("restricted");
  server_.script("/api/frontend/models/find",
                 {Reply::json(200, {{"models", {{{"id", "a/one"}}, {{"id", "b/two"}}}}})});
  struct Case {
    Reply zdr;
    std::string ids;
  };
  // A usable list keeps b/two and skips the numeric model_id. A 500 leaves the catalogue
  // unfiltered. A reply that parses but whose "data" is no array counts as an empty list, so
  // nothing is kept.
  const Case cases[] = {
      {Reply::json(200, {{"data", {{{"model_id", "b/two"}}, {{"model_id", 3}}}}}), R"(["b/two"])"},
      {Reply::text(500, "down"), R"(["a/one","b/two"])"},
      {Reply::json(200, {{"data", "none"}}), "[]"},
  };
  for (const auto& c : cases) {
    // Replaces the script of this one path; the catalogue reply scripted above serves all three
    // passes.
    server_.script("/api/v1/endpoints/zdr", {c.zdr});
    auto models = list_models(env_, "openrouter", std::nullopt);
    ASSERT_TRUE(models) << models.error();
    json ids = json::array();
    for (const auto& m : *models) ids.push_back(m.id);
    EXPECT_EQ(ids.dump(), c.ids);
  }
}

// Error texts by provider, from bad statuses through unreadable bodies and refused connections to
// missing keys.
TEST_F(ModelCatalogue, Failures) {
  const std::string long_body(1000, 'q');
  server_.script("/v1/models", {Reply::text(404, long_body)});
  // Compared in full, so this also pins the cut: of the 1000 characters in the body, 200 reach the
  // message.
  EXPECT_EQ(list_models(env_, "openai", std::nullopt).error(),
            "OpenAI API error (404 Not Found): " + long_body.substr(0, 200));
  server_.script("/api/tags", {Reply::text(500, "x")});
  // The Ollama message carries neither the status nor the body.
  EXPECT_EQ(list_models(env_, "ollama", std::nullopt).error(), "Ollama API error");
  server_.script("/api/frontend/models/find", {Reply::text(200, "{x")});
  EXPECT_TRUE(list_models(env_, "openrouter", std::nullopt)
                  .error()
                  .starts_with("Failed to parse OpenRouter models response: "));
  // Provider names are compared with their case, so the capital letter makes this one unknown.
  EXPECT_EQ(list_models(env_, "Anthropic", std::nullopt).error(), "Unknown provider: Anthropic");
  ChatEnv nowhere = env_;
  // Points all endpoints at a local port where no server is expected, to get a failed connection
  // instead of an error status.
  nowhere.endpoints = http::Endpoints::all_at("http://127.0.0.1:9");
  EXPECT_TRUE(list_models(nowhere, "ollama", std::nullopt)
                  .error()
                  .starts_with("Ollama request failed (is it running?): "));
  // An absent key and an empty one must both read as not configured.
  save_config_with([](AppConfig& c) {
    c.openai_api_key.reset();
    c.openrouter_api_key = "";
  });
  // Passing a key does not make up for a missing saved one at OpenAI, in line with the ignored key
  // in AsksEachProvider.
  EXPECT_EQ(list_models(env_, "openai", "given").error(), "OpenAI API key not configured");
  EXPECT_EQ(list_models(env_, "openrouter", std::nullopt).error(), "OpenRouter API key not configured");
  // No reply is scripted for Anthropic in this test, yet its list comes back with four models.
  EXPECT_EQ(list_models(env_, "anthropic", std::nullopt)->size(), 4u);
}

// --- Provider check -------------------------------------------------------------------------

using ProviderCheck = ChatFixture;

// Checks that the answer has the same four entries in the same order whatever the keys and the
// probe say.
TEST_F(ProviderCheck, KeysAndTheOllamaProbe) {
  save_config_with([](AppConfig& c) {
    // A key of one blank still counts as set, so OpenAI is expected to be available, while the
    // removed key and the empty one below are not.
    c.openai_api_key = " ";
    c.anthropic_api_key.reset();
    c.openrouter_api_key = "";
  });
  struct Case {
    Reply tags;
    bool ollama;
  };
  // The status alone decides: an empty model list with 200 means available. The 500 and the reply
  // that hangs both give false, and check_providers still succeeds.
  const Case cases[] = {{Reply::json(200, {{"models", json::array()}}), true},
                        {Reply::text(500, "no"), false},
                        {Reply::hanging(), false}};
  for (const auto& c : cases) {
    server_.script("/api/tags", {c.tags});
    auto statuses = check_providers(env_);
    ASSERT_TRUE(statuses) << statuses.error();
    EXPECT_EQ(provider_statuses_to_json(*statuses),
              std::string(R"([{"provider":"openai","available":true},{"provider":"anthropic","available":false},)") +
                  R"({"provider":"openrouter","available":false},{"provider":"ollama","available":)" +
                  (c.ollama ? "true" : "false") + "}]");
  }
  ChatEnv nowhere = env_;
  nowhere.endpoints = http::Endpoints::all_at("http://127.0.0.1:9");
  // Index 3 is Ollama, by the fixed order of the result. A refused connection gives false as well.
  EXPECT_FALSE((*check_providers(nowhere))[3].available);
}

// --- Saving a chat --------------------------------------------------------------------------

using SaveChat = ChatFixture;

// Saves with an open index, saves the same chat again, then saves another one through a state that
// has no index.
TEST_F(SaveChat, WritesTheFileThenIndexesIt) {
  IngestPayload payload;
  payload.conversation_id = "nusk-1";
  payload.platform = "claude";
  payload.title = "Saved chat";
  payload.messages = {{"user", "hello there", std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  // Starts without an index; the one opened next is put into it under its lock, as the
  // application's state would hold it.
  DbState db;
  auto index = open_index_db();
  ASSERT_TRUE(index) << index.error();
  **db.db.lock() = *index;

  auto first = save_nusk_chat(payload, db);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(std::filesystem::exists(first->file_path));
  // The same conversation id must lead back to the same file and the same row, so one row is
  // expected after two saves.
  auto second = save_nusk_chat(payload, db);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->file_path, first->file_path);
  auto rows = list_indexed_conversations(**index, std::nullopt);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].file_path, first->file_path);

  // This state is never given an index. The file must be written all the same, and the count in
  // the first index stays at 1.
  DbState closed;
  payload.conversation_id = "nusk-2";
  payload.title = "Not indexed";
  auto unindexed = save_nusk_chat(payload, closed);
  ASSERT_TRUE(unindexed) << unindexed.error();
  EXPECT_TRUE(std::filesystem::exists(unindexed->file_path));
  EXPECT_EQ(list_indexed_conversations(**index, std::nullopt)->size(), 1u);
}

// The vault's pages hear of a saved chat as of a captured conversation: same event, same form.
TEST_F(SaveChat, TheCommandTellsThePagesOfTheWrittenFile) {
  // Goes through the real command table, so the parameter names, their positions and the emitted
  // event are covered along with the save.
  const nusk::testing::Harness h(chat_commands());
  // Characters outside ASCII in the id, the title and the message check that text survives the
  // trip through the arguments, the file path and the event.
  const json payload = {{"conversation_id", "nusk-茶"},
                        {"platform", "nusk"},
                        {"title", "茶园 notes ✓"},
                        {"messages", {{{"role", "user"}, {"content", "茶?"}}}}};
  auto saved = h.call("cmd_save_nusk_chat", json{{"payload", payload}});
  ASSERT_TRUE(saved.ok) << saved.text;
  // The command answers the path as a quoted JSON string, so it is parsed before it is compared
  // with the path in the event.
  const std::string path = json::parse(saved.text);
  ASSERT_EQ(h.backend->events.size(), 1u);
  EXPECT_EQ(h.backend->events[0].first, "vault_conversation_ingested");
  // Parsed before comparing, so the order of keys is free. Fields the payload did not give, such
  // as model and created_at, must be present as null and not left out.
  EXPECT_EQ(json::parse(h.backend->events[0].second), (json{{"conversation_id", "nusk-茶"},
                                                            {"platform", "nusk"},
                                                            {"title", "茶园 notes ✓"},
                                                            {"file_path", path},
                                                            {"skipped", false},
                                                            {"model", nullptr},
                                                            {"message_count", 1},
                                                            {"created_at", nullptr},
                                                            {"updated_at", nullptr}}));
}

// --- The browser overlay --------------------------------------------------------------------

class Overlay : public ChatFixture {
 protected:
  Overlay() {
    // The box holds six tools, three more than the overlay may use, and ignores the restricted
    // flag. Any narrowing the tests see is therefore the overlay's own work.
    env_.tools = [this](bool) {
      return tools_.box({"search_conversations", "read_conversation", "list_conversations",
                         "read_file", "execute_code", "web_search"});
    };
  }
  // Fills the prompt by position: question, address, title, content, and whether the content is a
  // selection.
  OverlayPrompt page(std::string content = "", bool selection = false) {
    return {"What is this?", "https://example.com/a", "A page", std::move(content), selection};
  }
  // Reads the names from either provider's form of the schemas, so one expected list serves all
  // providers.
  std::vector<std::string> offered(const json& body) {
    std::vector<std::string> names;
    for (const auto& tool : body["tools"]) {
      names.push_back(tool.contains("function") ? tool["function"]["name"] : tool["name"]);
    }
    return names;
  }
};

// The page title appears only together with content: the first case has the title "A page" as
// well, but leaves it out because the content is empty.
TEST_F(Overlay, SystemPrompt) {
  const std::string base = AGENT_BASE_PROMPT;
  const std::string closing = OVERLAY_CLOSING;
  EXPECT_EQ(overlay_system_prompt(page()),
            base + "\n\nThe user is currently browsing: https://example.com/a" + closing);
  // The flag changes nothing but the tag around the text: selected_text when true, page_content
  // when false.
  EXPECT_EQ(overlay_system_prompt(page("the text", true)),
            base + "\n\nThe user is currently browsing: https://example.com/a (\"A page\")\n\n"
                   "<selected_text>\nthe text\n</selected_text>" + closing);
  EXPECT_EQ(overlay_system_prompt(page("body")),
            base + "\n\nThe user is currently browsing: https://example.com/a (\"A page\")\n\n"
                   "<page_content>\nbody\n</page_content>" + closing);
}

// Removes keys one provider at a time to show the order of preference, and checks that the tools
// sent are the three reading ones in the box's order.
TEST_F(Overlay, ChoosesTheProviderByKeysAndOffersOnlyTheReadingTools) {
  const std::vector<std::string> reading = {"search_conversations", "read_conversation", "list_conversations"};
  struct Case {
    std::function<void(AppConfig&)> keys;
    const char* path;
    json expected;  // the body without "tools"; "SYSTEM" stands for the system prompt
    std::string x_title;
  };
  const json user = {{"role", "user"}, {"content", "What is this?"}};
  const json system = {{"role", "system"}, {"content", "SYSTEM"}};
  // With all keys set Anthropic is chosen, then OpenAI, then OpenRouter. An empty key and a
  // removed one both make the choice move on. In the last case all keys are set, but restricted
  // mode goes straight to OpenRouter and adds the zdr field.
  const Case cases[] = {
      {[](AppConfig&) {}, ANTHROPIC_MESSAGES_PATH,
       {{"max_tokens", 4096}, {"messages", {user}}, {"model", "claude-sonnet-4-6"}, {"system", "SYSTEM"}}, ""},
      {[](AppConfig& c) { c.anthropic_api_key = ""; }, OPENAI_CHAT_PATH,
       {{"messages", {system, user}}, {"model", "gpt-4o"}, {"stream", false}}, ""},
      {[](AppConfig& c) {
         c.anthropic_api_key.reset();
         c.openai_api_key.reset();
       },
       OPENROUTER_CHAT_PATH,
       {{"messages", {system, user}}, {"model", "anthropic/claude-sonnet-4-6"}, {"stream", false}}, "Nusk"},
      {[](AppConfig& c) { c.privacy_mode = "restricted"; }, OPENROUTER_CHAT_PATH,
       {{"messages", {system, user}}, {"model", "anthropic/claude-sonnet-4-6"}, {"stream", false},
        {"provider", {{"zdr", true}}}},
       "Nusk"},
  };
  server_.script(ANTHROPIC_MESSAGES_PATH, {nusk::testing::anthropic_message("From Claude.")});
  server_.script(OPENAI_CHAT_PATH, {nusk::testing::openai_message("From GPT.")});
  server_.script(OPENROUTER_CHAT_PATH, {nusk::testing::openai_message("From the router.")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Puts all keys back first, because the edit made by the case before is still in the saved
    // config.
    save_keys();
    save_config_with(c.keys);
    auto result = overlay_agent_chat(env_, page(), nullptr);
    ASSERT_TRUE(result) << result.error();
    // The scripted answers ask for no tool, so the loop ends after one request.
    EXPECT_EQ(result->iterations, 1u);
    EXPECT_TRUE(result->tool_executions.empty());
    json body = server_.requests_to(c.path).back().json();
    EXPECT_EQ(offered(body), reading);
    // Tools were compared above and the system prompt has its own test. Taking out the first and
    // overwriting the second, wherever the provider's form puts it, leaves a body short enough to
    // compare whole.
    body.erase("tools");
    (body.contains("system") ? body["system"] : body["messages"][0]["content"]) = "SYSTEM";
    EXPECT_EQ(body, c.expected);
    EXPECT_EQ(server_.requests_to(c.path).back().header("x-title"), c.x_title);
  }
  // The last case left the Anthropic and OpenAI keys in place. Restricted mode must not fall back
  // on them, so without an OpenRouter key the chat fails.
  save_config_with([](AppConfig& c) {
    c.privacy_mode = "restricted";
    c.openrouter_api_key.reset();
  });
  EXPECT_EQ(overlay_agent_chat(env_, page(), nullptr).error(),
            "No API key configured. Set OpenAI, Anthropic, or OpenRouter in Settings.");
}

// Follows one exchange with a permitted and a refused tool, then the ways a run can end in an
// error.
TEST_F(Overlay, ToolRoundTripsAndRefusals) {
  // Claude asks for two tools, one of them outside the overlay's set.
  server_.script(ANTHROPIC_MESSAGES_PATH,
                 {nusk::testing::anthropic_message("Looking.", {{"t1", "search_conversations", {{"query", "x"}}},
                                                                {"t2", "read_file", {{"path", "/etc/passwd"}}}}),
                  nusk::testing::anthropic_message("Found it.")});
  auto result = overlay_agent_chat(env_, page(), nullptr);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->content, "Found it.");
  // One request brings the two tool calls, the second the final text; the text "Looking." of the
  // first turn is not part of the answer.
  EXPECT_EQ(result->iterations, 2u);
  ASSERT_EQ(result->tool_executions.size(), 2u);
  EXPECT_EQ(result->tool_executions[0].result, R"(search_conversations:{"query":"x"})");
  // A refusal is an ordinary result that the model gets to read, so it is recorded like the other
  // and does not end the run.
  EXPECT_EQ(result->tool_executions[1].result, "Unknown tool: read_file");
  // Both results go back in a single user message, in the order of the calls and tied to them by
  // tool_use_id.
  const json last = server_.requests_to(ANTHROPIC_MESSAGES_PATH).back().json()["messages"].back();
  EXPECT_EQ(last, json::parse(R"({"role":"user","content":[
      {"type":"tool_result","tool_use_id":"t1","content":"search_conversations:{\"query\":\"x\"}"},
      {"type":"tool_result","tool_use_id":"t2","content":"Unknown tool: read_file"}]})"));
  const auto envs = tools_.environments();
  // Two calls but one environment: read_file was turned away by its name before it reached the
  // executor. The overlay lends no graph, window or consent, which the checks below confirm.
  ASSERT_EQ(envs.size(), 1u);
  EXPECT_FALSE(envs[0].kg);
  EXPECT_FALSE(envs[0].app);
  EXPECT_FALSE(envs[0].consent);
  EXPECT_TRUE(envs[0].config);

  // The script's reply asks for a tool again each time, so the run can end only at the iteration
  // limit.
  server_.script(ANTHROPIC_MESSAGES_PATH,
                 {nusk::testing::anthropic_message("", {{"t", "list_conversations", json::object()}})});
  EXPECT_EQ(overlay_agent_chat(env_, page(), nullptr).error(), "Agent reached maximum iteration limit");
  // 529 has no standard reason phrase, hence the placeholder text in the expected message.
  server_.script(ANTHROPIC_MESSAGES_PATH, {Reply::text(529, "overloaded")});
  EXPECT_EQ(overlay_agent_chat(env_, page(), nullptr).error(),
            "API error (529 <unknown status code>): overloaded");
  server_.script(ANTHROPIC_MESSAGES_PATH, {Reply::text(200, "not json")});
  EXPECT_TRUE(overlay_agent_chat(env_, page(), nullptr).error().starts_with("Failed to parse response: "));
}

// The route POST /api/agent/chat of the ingest server, end to end over HTTP.
class OverlayRoute : public Overlay {
 protected:
  // Starts the server on its own thread and returns once the port is known. Port 0 lets the system
  // pick a free one, which on_listening passes back through the promise.
  void SetUp() override {
    Overlay::SetUp();
    auto db = open_index_db();
    ASSERT_TRUE(db) << db.error();
    auto state = std::make_shared<server::ServerState>();
    state->db = *db;
    state->token = std::make_shared<Guarded<std::string>>(std::string("tok"));
    // Captures the fixture, so the server thread must have ended before the fixture is destroyed;
    // TearDown sees to that.
    state->chat = [this](const server::OverlayChatRequest& r, const std::shared_ptr<IndexDb>& index) {
      return overlay_agent_chat(env_, {r.prompt, r.url, r.page_title, r.page_content, r.has_selection}, index);
    };
    // Shared because std::function needs a callable that can be copied, and a std::promise can
    // only be moved.
    auto bound = std::make_shared<std::promise<std::uint16_t>>();
    server::ServeOptions options;
    options.port = 0;
    options.stop = stop_.get_token();
    options.on_listening = [bound](std::uint16_t port) { bound->set_value(port); };
    auto port = bound->get_future();
    thread_ = std::thread([state, options] { (void)server::run_ingest_server(state, options); });
    // Blocks until the server reports its port, so a test cannot post before the server is
    // listening.
    port_ = port.get();
  }
  void TearDown() override {
    // The stop must come before the join, or the join would wait for a server that has no reason
    // to end. Without the join, destroying a joinable std::thread would terminate the process.
    stop_.request_stop();
    thread_.join();
  }
  // Sends with the token the server was set up with unless a test gives another. A failed transfer
  // is recorded and gives an empty response, so the caller's checks fail without reading a missing
  // value.
  http::Response post(const std::string& body, const std::string& token = "tok") {
    http::Request request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/agent/chat";
    request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    request.body = body;
    auto response = client_.send(request);
    EXPECT_TRUE(response) << response.error();
    return response ? *response : http::Response{};
  }

  std::stop_source stop_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

// Takes one successful chat with a tool call through the route, then its refusals, changing the
// saved config under the running server.
TEST_F(OverlayRoute, AnswersOverHttp) {
  server_.script(ANTHROPIC_MESSAGES_PATH,
                 {nusk::testing::anthropic_message("", {{"t1", "list_conversations", {{"platform", "claude"}}}}),
                  nusk::testing::anthropic_message("Two chats.")});
  // has_selection is a string here, not a boolean, and must read as false: the prompt checked
  // below wraps the text in page_content. The address and title are missing and become "unknown"
  // and an empty title.
  auto ok = post(R"({"prompt":"How many?","page_content":"text","has_selection":"yes"})");
  EXPECT_EQ(ok.status, 200);
  // Compared as text, so the order of the keys is fixed too: alphabetical at both levels.
  EXPECT_EQ(ok.body,
            R"({"content":"Two chats.","iterations":2,"status":"ok","tool_executions":[)"
            R"({"arguments":{"platform":"claude"},"result":"list_conversations:{\"platform\":\"claude\"}",)"
            R"("tool_name":"list_conversations"}]})");
  const std::string system = server_.requests_to(ANTHROPIC_MESSAGES_PATH).front().json()["system"];
  EXPECT_NE(system.find("browsing: unknown (\"\")\n\n<page_content>\ntext\n</page_content>"), std::string::npos);

  struct Case {
    std::string body;
    std::string token;
    int status;
    std::string answer;
  };
  // A wrong token is refused although its body is valid. A body that is no object and a prompt
  // that is no string get the same answer as a missing prompt.
  const Case cases[] = {
      {R"({"prompt":"x"})", "wrong", 401, "Invalid or missing auth token"},
      {R"([1,2])", "tok", 400, "Missing 'prompt' field"},
      {R"({"prompt":5})", "tok", 400, "Missing 'prompt' field"},
  };
  for (const auto& c : cases) {
    auto answer = post(c.body, c.token);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body, c.answer);
  }
  // The server keeps running, so the new config has to take effect at the next request.
  save_config_with([](AppConfig& c) {
    c.anthropic_api_key.reset();
    c.openai_api_key.reset();
    c.openrouter_api_key.reset();
  });
  auto no_key = post(R"({"prompt":"x"})");
  EXPECT_EQ(no_key.status, 500);
  EXPECT_EQ(no_key.body, "No API key configured. Set OpenAI, Anthropic, or OpenRouter in Settings.");
  save_config_with([](AppConfig& c) { c.privacy_mode = "restricted"; });
  // The body has no prompt and the keys are gone, yet the answer is 403 and not 400 or 500: the
  // privacy mode is checked before either of them.
  auto restricted = post(R"({})");
  EXPECT_EQ(restricted.status, 403);
  EXPECT_EQ(restricted.body,
            "Agent chat is disabled in restricted privacy mode. Page content and browsing context "
            "are not sent to LLMs in this mode.");
}

}  // namespace
}  // namespace nusk::chat::testing
