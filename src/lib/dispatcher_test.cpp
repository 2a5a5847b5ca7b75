/*
 * Tests commands from lookup to answer. A Harness sends a command name with JSON arguments or raw
 * bytes, and the answer's text is compared exactly, a refusal being a JSON string. The table of
 * cases does this for argument errors and simple answers; the tests around it look at what a text
 * cannot show, such as the thread that answers, a fired stop token or an opened page. The sync
 * state, window status and URL opener are shared by the whole process, so tests reset them before
 * or after use.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <tuple>

#include "lib/test_support.hpp"
#include "platform/opener.hpp"
#include "state/sync_state.hpp"
#include "state/window_status.hpp"

namespace nusk::lib {
namespace {

using testing::Harness;
using json = nlohmann::json;
using platform::set_url_opener;

// The text of a refusal as the dispatcher answers it: a JSON string, with quotes inside it
// escaped.
std::string refusal(const std::string& text) { return shell::json_string(text); }

// Fixes the number of commands of each kind: 54 + 11 + 22 + 1 = 88. A new command, or one that
// changes its kind, needs these numbers changed with it.
TEST(CommandTable, Holds88NamesOfTheirKinds) {
  int counts[4] = {};
  for (const auto& spec : command_table()) {
    ++counts[static_cast<int>(spec.kind)];
    EXPECT_EQ(spec.name.substr(0, 4), "cmd_");
    // the length shortcut of the lookup relies on these
    EXPECT_GE(spec.name.size(), 10u);
    EXPECT_LE(spec.name.size(), 36u);
    // No command has one of these lengths, so find_command refuses such names before it searches.
    for (std::size_t unused : {25u, 27u, 29u, 31u, 34u, 35u}) EXPECT_NE(spec.name.size(), unused);
    // Comparing addresses shows that the lookup returns the row in the table itself; it would fail
    // for the second of two rows with one name.
    EXPECT_EQ(find_command(spec.name), &spec);
  }
  EXPECT_EQ(command_table().size(), 88u);
  EXPECT_EQ(counts[static_cast<int>(CommandKind::Sync)], 54);
  EXPECT_EQ(counts[static_cast<int>(CommandKind::Inline)], 11);
  EXPECT_EQ(counts[static_cast<int>(CommandKind::Async)], 22);
  EXPECT_EQ(counts[static_cast<int>(CommandKind::AsyncByWrapper)], 1);
}

// Each command answers through a promise that records the answering thread's id. What the answer
// says does not matter: cmd_search gets no query here and so answers with a refusal, which still
// has to come from another thread.
TEST(Dispatcher, RunsTheReadsThatGrowWithTheVaultAwayFromTheCallingThread) {
  Harness h;
  for (const char* name : {"cmd_list_conversations", "cmd_search", "cmd_get_conversation",
                           "cmd_read_conversation_part", "cmd_vault_stats", "cmd_kg_get_projects",
                           "cmd_vault_tree", "cmd_extension_status"}) {
    auto answered_on = std::make_shared<std::promise<std::thread::id>>();
    auto later = answered_on->get_future();
    shell::Call call{name,
                     json::object(),
                     shell::Responder([answered_on](bool, std::string) {
                       answered_on->set_value(std::this_thread::get_id());
                     }),
                     h.app(),
                     "main",
                     true,
                     ""};
    ASSERT_TRUE(invoke_handler(call)) << name;
    const bool elsewhere = later.get() != std::this_thread::get_id();
    EXPECT_EQ(elsewhere, runs_off_the_event_loop(name)) << name;
    // The line above ties the thread to runs_off_the_event_loop; this one states the result
    // outright, so a wrong entry in that function cannot hide. Of the eight commands only
    // cmd_extension_status answers on the calling thread.
    EXPECT_EQ(elsewhere, std::string_view(name) != "cmd_extension_status") << name;
  }
}

// Walks the window status through a re-index: running with a capture error, running with the list
// known to be whole, then finished in two ways, and last with a graph notice.
TEST(Dispatcher, ExtensionStatusTellsTheWindowWhyCaptureStoppedAndThatTheVaultIsReindexed) {
  sync_state::reset_for_tests();
  Harness h;
  set_vault_reindexing(true);
  set_capture_error("HTTP server error: Failed to bind to 127.0.0.1:18241: Address in use");
  const auto during = h.call("cmd_extension_status", json::object());
  // Cleared before the comparison, as the answers further down expect capture_error to be null.
  set_capture_error(std::nullopt);
  EXPECT_EQ(during.text,
            R"({"connected":false,"last_seen_ms":null,"capture_error":"HTTP server )"
            R"(error: Failed to bind to 127.0.0.1:18241: Address in use",)"
            R"("vault_reindexing":true,"vault_list_whole":false,"vault_reindex_failed":false,)"
            R"("vault_reindex_skipped":0,"index_notice":null,"graph_notice":null})");
  // The running re-index found the index whole: said beside it.
  ASSERT_TRUE(set_vault_list_whole());
  EXPECT_NE(h.call("cmd_extension_status", json::object())
                .text.find(R"("vault_reindexing":true,"vault_list_whole":true,)"),
            std::string::npos);
  set_vault_reindexing(true);
  // The first case ends well with 2 skipped, the second fails. In both, vault_reindexing and
  // vault_list_whole are false again, which is why that part of the text is shared.
  for (
      const auto& [ok, skipped, text] :
      {std::tuple{
           true, std::size_t{2},
           R"("vault_reindex_failed":false,"vault_reindex_skipped":2,"index_notice":null,"graph_notice":null})"},
       std::tuple{
           false, std::size_t{0},
           R"("vault_reindex_failed":true,"vault_reindex_skipped":0,"index_notice":null,"graph_notice":null})"}}) {
    set_vault_reindexed(ok, skipped);
    EXPECT_EQ(h.call("cmd_extension_status", json::object()).text,
              std::string(R"({"connected":false,"last_seen_ms":null,"capture_error":null,)"
                          R"("vault_reindexing":false,"vault_list_whole":false,)") +
                  text);
  }
  set_vault_reindexed(true, 0);
  // The Chinese characters have to reach the window as they are, not as escape sequences.
  set_graph_notice("Carried over: 40 projects 项目.");
  EXPECT_TRUE(h.call("cmd_extension_status", json::object())
                  .text.ends_with(R"("graph_notice":"Carried over: 40 projects 项目."})"));
  // Other tests expect graph_notice to be null, and the status outlives this test.
  set_graph_notice(std::nullopt);
}

// Near misses in case, length, prefix and a trailing space. "cmd_search " with its space has 11
// characters, as "cmd_reindex" has, so only the comparison refuses it; the plural at the end has
// 37 characters, one more than the longest command, and falls to the length check.
TEST(Dispatcher, RefusesNamesThatAreNotExactlyACommand) {
  Harness h;
  for (const char* name : {"CMD_SEARCH", "cmd_Search", "cmd_searc", "cmd_search ", "search", "",
                           "cmd_create_project_with_conversations"}) {
    EXPECT_FALSE(h.call(name, json::object()).handled) << name;
  }
  // Handled means only that the name was found: without a query this call is answered with a
  // refusal.
  EXPECT_TRUE(h.call("cmd_search", json::object()).handled);
}

// One call and its whole answer. When ok is false, answer holds the bare text and the test adds
// the JSON quoting.
struct Case {
  const char* command;
  const char* args;  // JSON text
  bool ok;
  std::string answer;  // JSON text of the value, or the refusal text
};

class DispatcherCases : public ::testing::TestWithParam<Case> {};

// Runs each case with a new Harness whose index and graph are not open, so a case that gets past
// its arguments can end in "Database not initialized".
TEST_P(DispatcherCases, AnswerExactly) {
  sync_state::reset_for_tests();
  // Keeps the sync cases from opening a page in a real browser.
  set_url_opener([](const std::string&) -> std::expected<void, std::string> { return {}; });
  const Case& c = GetParam();
  Harness h;
  auto answer = h.call(c.command, json::parse(c.args));
  ASSERT_TRUE(answer.handled);
  EXPECT_EQ(answer.ok, c.ok);
  EXPECT_EQ(answer.text, c.ok ? c.answer : refusal(c.answer));
  // Takes the stub out, which would otherwise stay set for later tests.
  set_url_opener({});
}

const std::string NOT_FOUND_PATH = "/nonexistent/nusk-test-path";

// Two of the numbers sit just past their types' limits: 4294967296 is 2 to the power 32, one above
// the largest u32, and 9223372036854775808 is 2 to the power 63, one above the largest i64. A
// number written as 10.0 is refused although it is whole. Null is refused for path but accepted
// for the limit of cmd_kg_get_graph and the apiKey of cmd_list_models. Unknown keys are ignored,
// and an array in place of the arguments object counts as lacking the key.
INSTANTIATE_TEST_SUITE_P(
    Arguments, DispatcherCases,
    ::testing::Values(
        Case{"cmd_validate_path", "{}", false,
             "invalid args `path` for command `cmd_validate_path`: command cmd_validate_path "
             "missing required key path"},
        Case{"cmd_validate_path", R"({"path":5})", false,
             "invalid args `path` for command `cmd_validate_path`: invalid type: integer `5`, "
             "expected a string"},
        Case{"cmd_validate_path", R"({"path":null})", false,
             "invalid args `path` for command `cmd_validate_path`: invalid type: null, expected "
             "a string"},
        Case{"cmd_validate_path", R"({"path":"/","other":[1]})", true, "true"},
        Case{"cmd_validate_path", R"({"path":"/nonexistent/nusk-test-path"})", true, "false"},
        Case{"cmd_validate_path", R"({"path":"/dev/null"})", true, "false"},  // not a folder
        Case{"cmd_validate_path", "[]", false,
             "invalid args `path` for command `cmd_validate_path`: command cmd_validate_path "
             "missing required key path"},
        Case{"cmd_request_extension_sync", R"({"providers":"chatgpt"})", false,
             "invalid args `limit` for command `cmd_request_extension_sync`: command "
             "cmd_request_extension_sync missing required key limit"},
        Case{"cmd_request_extension_sync", R"({"providers":"","limit":0})", true, "null"},
        Case{"cmd_request_extension_sync", R"({"providers":"","limit":-1})", false,
             "invalid args `limit` for command `cmd_request_extension_sync`: invalid value: "
             "integer `-1`, expected u32"},
        Case{"cmd_request_extension_sync", R"({"providers":"","limit":4294967296})", false,
             "invalid args `limit` for command `cmd_request_extension_sync`: invalid value: "
             "integer `4294967296`, expected u32"},
        Case{"cmd_request_extension_sync", R"({"providers":"","limit":10.0})", false,
             "invalid args `limit` for command `cmd_request_extension_sync`: invalid type: "
             "floating point `10.0`, expected u32"},
        Case{"cmd_search", R"({"query":"x","limit":2.5})", false,
             "invalid args `limit` for command `cmd_search`: invalid type: floating point "
             "`2.5`, expected i64"},
        Case{"cmd_search", R"({"query":"x","limit":9223372036854775808})", false,
             "invalid args `limit` for command `cmd_search`: invalid value: integer "
             "`9223372036854775808`, expected i64"},
        Case{"cmd_search", R"({"query":7})", false,
             "invalid args `query` for command `cmd_search`: invalid type: integer `7`, "
             "expected a string"},
        Case{"cmd_search", "{}", false,
             "invalid args `query` for command `cmd_search`: command cmd_search missing "
             "required key query"},
        Case{"cmd_kb_search", R"({"query":"q","maxResults":-5})", false,
             "invalid args `maxResults` for command `cmd_kb_search`: invalid value: integer "
             "`-5`, expected usize"},
        Case{"cmd_kg_get_graph", R"({"limit":-1})", false,
             "invalid args `limit` for command `cmd_kg_get_graph`: invalid value: integer `-1`, "
             "expected usize"},
        Case{"cmd_kg_get_graph", R"({"limit":null})", false, "KG database not initialized"},
        Case{"cmd_update_digest_item",
             R"({"conversationId":"c","action":"snooze","snoozeDays":-3})", false,
             "Database not initialized"},
        Case{"cmd_kg_link_conversation", R"({"projectId":1})", false,
             "invalid args `projectId` for command `cmd_kg_link_conversation`: invalid type: "
             "integer `1`, expected a string"},
        Case{"cmd_kg_update_project", R"({"projectId":2})", false,
             "invalid args `projectId` for command `cmd_kg_update_project`: invalid type: "
             "integer `2`, expected a string"},
        Case{"cmd_respond_code_consent", R"({"requestId":"r","approved":"true"})", false,
             "invalid args `approved` for command `cmd_respond_code_consent`: invalid type: "
             "string \"true\", expected a boolean"},
        Case{"cmd_respond_code_consent", R"({"requestId":"r1","approved":true})", false,
             "No pending consent request: r1"},
        Case{"cmd_kb_add_paths", R"({"paths":["a",1]})", false,
             "invalid args `paths` for command `cmd_kb_add_paths`: invalid type: integer `1`, "
             "expected a string"},
        Case{"cmd_kb_add_paths", R"({"paths":"a\"b"})", false,
             "invalid args `paths` for command `cmd_kb_add_paths`: invalid type: string "
             "\"a\\\"b\", expected a sequence"},
        Case{"cmd_kb_grep", R"({"pattern":"x","filePath":{}})", false,
             "invalid args `filePath` for command `cmd_kb_grep`: invalid type: map, expected a "
             "string"},
        Case{"cmd_generate_title", "{}", false,
             "invalid args `request` for command `cmd_generate_title`: command "
             "cmd_generate_title missing required key request"},
        Case{"cmd_agent_chat", R"({"request":5})", false,
             "invalid args `request` for command `cmd_agent_chat`: invalid type: integer `5`, "
             "expected struct AgentChatRequest"},
        Case{"cmd_generate_title", R"({"request":{"platform":"openai"}})", false,
             "invalid args `request` for command `cmd_generate_title`: missing field `model`"},
        Case{"cmd_claude_set_templates", R"({"templates":{}})", false,
             "invalid args `templates` for command `cmd_claude_set_templates`: invalid type: map, "
             "expected a sequence"},
        Case{"cmd_claude_set_scan_config", R"({"scanConfig":[]})", false,
             "invalid args `scanConfig` for command `cmd_claude_set_scan_config`: invalid length "
             "0, expected struct ClaudeScanConfig with 2 elements"},
        Case{"cmd_list_models", R"({"provider":true})", false,
             "invalid args `provider` for command `cmd_list_models`: invalid type: boolean "
             "`true`, expected a string"},
        Case{"cmd_agent_cancel", R"({"conversationId":"none"})", true, "null"},
        Case{
            "cmd_agent_chat",
            R"({"request":{"platform":"OpenAI","model":"m","messages":[{"role":"user","content":"hi","tool_calls":[]}]}})",
            false, "Unknown platform: OpenAI"},
        Case{"cmd_generate_title",
             R"({"request":{"platform":"ollama","model":"m","message":"hi"}})", false,
             "Unknown platform: ollama"},
        Case{
            "cmd_extension_status", R"({"anything":1})", true,
            R"({"connected":false,"last_seen_ms":null,"capture_error":null,"vault_reindexing":false,)"
            R"("vault_list_whole":false,)"
            R"("vault_reindex_failed":false,"vault_reindex_skipped":0,"index_notice":null,"graph_notice":null})"},
        Case{"cmd_stop_extension_sync", "42", true, "null"},
        Case{"cmd_list_models", R"({"provider":"anthropic","apiKey":null})", true,
             R"([{"id":"claude-sonnet-4-6","provider":"anthropic","display_name":"Sonnet 4.6",)"
             R"("owned_by":"anthropic"},{"id":"claude-sonnet-4-5","provider":"anthropic",)"
             R"("display_name":"Sonnet 4.5","owned_by":"anthropic"},{"id":"claude-haiku-3-5",)"
             R"("provider":"anthropic","display_name":"Haiku 3.5","owned_by":"anthropic"},)"
             R"({"id":"claude-opus-4","provider":"anthropic","display_name":"Opus 4",)"
             R"("owned_by":"anthropic"}])"},
        Case{"cmd_export_validate", R"({"path":"/nonexistent/nusk-test-path"})", true,
             R"({"exists":false,"is_vault":false})"}));

// A body of bytes has no keys. A command that reads no argument does not notice, while one that
// does is refused at a key, with a text unlike that for a missing key.
TEST(Dispatcher, CommandsWithoutParametersAcceptRawBytes) {
  Harness h;
  shell::RawBytes bytes{{1, 2, 3}};
  auto status = h.call("cmd_extension_status", bytes);
  EXPECT_TRUE(status.ok);
  auto saved = h.call("cmd_save_nusk_chat", bytes);
  EXPECT_EQ(saved.text, refusal("invalid args `payload` for command `cmd_save_nusk_chat`: "
                                "command cmd_save_nusk_chat expected a value for key payload "
                                "but the IPC call used a bytes payload"));
  auto optional = h.call("cmd_list_conversations", bytes);
  EXPECT_EQ(optional.text,
            refusal("invalid args `platform` for command `cmd_list_conversations`: command "
                    "cmd_list_conversations expected a value for key platform but the IPC call "
                    "used a bytes payload"));
}

// Parameters are taken one after the other, and the first that fails decides the answer.
// cmd_search lacks its query here too, but db is taken earlier, so the text is about the state.
TEST(Dispatcher, AStateThatIsNotManagedIsRefusedBeforeAnyArgument) {
  Harness h(/*with_states=*/false);
  auto answer = h.call("cmd_search", json::object());
  EXPECT_EQ(answer.text, refusal("state not managed for field `db` on command `cmd_search`. You "
                                 "must call `.manage()` before using this command"));
  // `payload` comes before `dbState`, so its refusal wins
  auto saved = h.call("cmd_save_nusk_chat", json::object());
  EXPECT_EQ(saved.text, refusal("invalid args `payload` for command `cmd_save_nusk_chat`: "
                                "command cmd_save_nusk_chat missing required key payload"));
}

// cmd_agent_cancel looks the conversation up among the running chats: c2 is not there and changes
// nothing, c1 is stopped. Both answers are null, so the caller cannot tell them apart.
TEST(Dispatcher, CancelFiresTheRegisteredChatOnly) {
  Harness h;
  // Copies of a stop_source share one stop state, so a stop asked of the copy in the map shows in
  // this one.
  std::stop_source chat;
  (**h.cancel->running.lock())["c1"] = chat;
  EXPECT_EQ(h.call("cmd_agent_cancel", json{{"conversationId", "c2"}}).text, "null");
  EXPECT_FALSE(chat.stop_requested());
  EXPECT_EQ(h.call("cmd_agent_cancel", json{{"conversationId", "c1"}}).text, "null");
  EXPECT_TRUE(chat.stop_requested());
  EXPECT_EQ((*h.cancel->running.lock())->size(), 1u);  // the entry stays
}

// The command gives the answer to the waiting promise and takes the entry out, so the second
// answer finds no request r1 and is refused instead of reaching the promise again.
TEST(Dispatcher, ConsentAnswerReachesTheWaitingChannelOnce) {
  Harness h;
  // The subscript makes the entry; its future has to be taken before the command removes the
  // entry.
  auto answer = (**h.consent->pending->lock())["r1"].get_future();
  auto sent = h.call("cmd_respond_code_consent", json{{"requestId", "r1"}, {"approved", true}});
  EXPECT_TRUE(sent.ok);
  EXPECT_EQ(sent.text, "null");
  EXPECT_TRUE(answer.get());
  auto again = h.call("cmd_respond_code_consent", json{{"requestId", "r1"}, {"approved", false}});
  EXPECT_EQ(again.text, refusal("No pending consent request: r1"));
}

TEST(Dispatcher, PoisonedConsentLockIsReported) {
  Harness h;
  try {
    auto guard = h.consent->pending->lock();
    // The exception unwinds past this unfinished change and leaves the lock poisoned, which the
    // next command that takes it has to report.
    auto change = guard->changing();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  auto answer = h.call("cmd_respond_code_consent", json{{"requestId", "r"}, {"approved", true}});
  EXPECT_EQ(answer.text, refusal("Lock error: poisoned lock: another task failed inside"));
}

// Each sync command does two things: it sets the shared state and opens a connect page whose URL
// carries the same wish. The opener here records the URL and reports an error, yet the answers are
// null, so a browser that does not start is no refusal.
TEST(Dispatcher, ExtensionSyncCommandsWriteTheStateAndOpenTheConnectPage) {
  sync_state::reset_for_tests();
  std::vector<std::string> opened;
  set_url_opener([&](const std::string& url) -> std::expected<void, std::string> {
    opened.push_back(url);
    return std::unexpected("no browser");  // ignored by the commands
  });
  Harness h;
  EXPECT_EQ(
      h.call("cmd_request_extension_sync", json{{"providers", "chatgpt,claude"}, {"limit", 3}})
          .text,
      "null");
  EXPECT_TRUE(sync_state::SYNC_REQUESTED.load());
  EXPECT_EQ(sync_state::SYNC_LIMIT.load(), 3u);
  EXPECT_EQ(h.call("cmd_stop_extension_sync", json::object()).text, "null");
  EXPECT_TRUE(sync_state::SYNC_STOPPED.load());
  EXPECT_TRUE(sync_state::SYNC_REQUESTED.load());  // a stop leaves a pending request
  // A new request takes back the stop. Its providers need escaping: & becomes %26 and the space
  // %20, while the comma in the first URL stays. A limit of 0 is left out of the URL.
  EXPECT_EQ(h.call("cmd_request_extension_sync", json{{"providers", "a&b c"}, {"limit", 0}}).text,
            "null");
  EXPECT_FALSE(sync_state::SYNC_STOPPED.load());
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened[0],
            "http://localhost:18241/connect?close=1&sync=1&providers=chatgpt,claude&limit=3");
  EXPECT_EQ(opened[1], "http://localhost:18241/connect?close=1&stop=1");
  EXPECT_EQ(opened[2], "http://localhost:18241/connect?close=1&sync=1&providers=a%26b%20c");
  // The opener refers to the local vector, so it must be gone before the test ends.
  set_url_opener({});
  sync_state::reset_for_tests();
}

// A folder counts as a vault when it holds a folder named .obsidian. The inner folder itself
// exists but holds none, so it is no vault.
TEST(Dispatcher, ExportValidateSeesAnObsidianVault) {
  // The process id in the name keeps test runs at the same time from sharing a folder.
  auto root =
      std::filesystem::temp_directory_path() / ("nusk-export-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / ".obsidian");
  Harness h;
  EXPECT_EQ(h.call("cmd_export_validate", json{{"path", root.string()}}).text,
            R"({"exists":true,"is_vault":true})");
  EXPECT_EQ(h.call("cmd_export_validate", json{{"path", (root / ".obsidian").string()}}).text,
            R"({"exists":true,"is_vault":false})");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace nusk::lib
