#include "digest/idle.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "config/paths.hpp"
#include "db/digest_store.hpp"
#include "digest/activity.hpp"
#include "digest/loop.hpp"
#include "digest/testing.hpp"
#include "fake_provider.hpp"
#include "ports.hpp"

namespace nusk::digest {
namespace {

using nlohmann::json;
using nusk::testing::Reply;

Reply judgment_reply(const std::string& summary, const std::string& reason = "Open question") {
  const json judgment = {{"summary", summary},        {"project_hint", "Lighthouse"},
                         {"phase", "design"},         {"key_topics", {"lamps", "keepers"}},
                         {"key_decisions", {"oil"}},  {"is_unresolved", true},
                         {"attention_reason", reason}};
  return Reply::json(200, {{"content", {{{"type", "text"}, {"text", judgment.dump()}}}}});
}

class IdlePass : public testing::DigestFixture {
 protected:
  void SetUp() override {
    DigestFixture::SetUp();
    change_settings([](AppConfig& c) { c.anthropic_api_key = "sk-ant"; });
    server_.script("/api/embeddings", {Reply::json(200, {{"embedding", {0.5, 0.25}}})});
    context_.db = index_;
    context_.graph = std::shared_ptr<const GraphSource>(&graph_, [](const GraphSource*) {});
    context_.chat = &env_;
    context_.clock = &clock_;
  }

  IdleTickCounts tick() {
    auto counts = idle_summarizer_tick(context_);
    EXPECT_TRUE(counts) << counts.error();
    return counts.value_or(IdleTickCounts{});
  }

  // The delay in minutes of the conversation's next retry, counted from now.
  std::optional<std::string> retry_minutes(const std::string& id) {
    return value(
        "SELECT CAST(round((julianday(next_retry_at) - julianday('now')) * 1440) AS INTEGER) "
        "FROM digest_items WHERE conversation_id = '" +
        id + "'");
  }

  std::string row(const std::string& id) {
    return value(
               "SELECT status || '/' || reason || '/' || COALESCE(summary, '-') || '/' || "
               "COALESCE(is_unresolved, '-') || '/' || COALESCE(attention_reason, '-') FROM "
               "digest_items WHERE conversation_id = '" +
               id + "'")
        .value_or("<none>");
  }

  IdleContext context_;
};

TEST_F(IdlePass, StoresTheJudgmentInTheGraphAndTheIndex) {
  add_conversation("c1", "-10 minutes", "---\ntitle: Lamps\n---\nHow do I trim a wick?");
  server_.script("/v1/messages", {judgment_reply("Trimming wicks.")});
  EXPECT_EQ(tick(), (IdleTickCounts{1, 0, 0, 0}));
  const auto& stored = graph_.graph->summaries_.at("c1");
  EXPECT_EQ(stored.summary, "Trimming wicks.");
  EXPECT_EQ(stored.project_hint, "Lighthouse");
  EXPECT_EQ(stored.key_topics, (std::vector<std::string>{"lamps", "keepers"}));
  EXPECT_EQ(stored.embedding, (std::vector<double>{0.5, 0.25}));
  EXPECT_EQ(row("c1"), "pending/unfinished/Trimming wicks./1/Open question");
  const auto sent = server_.requests_to("/v1/messages").back().json();
  EXPECT_TRUE(sent["messages"][0]["content"].get<std::string>().ends_with(
      "Conversation title: Title c1\n\nConversation content:\n---\ntitle: Lamps\n---\nHow do I "
      "trim a wick?"));
  EXPECT_EQ(server_.requests_to("/api/embeddings").back().json()["prompt"],
            "Trimming wicks.\nlamps, keepers");

  // A later judgment with an empty attention reason keeps the earlier one.
  run_sql("UPDATE digest_items SET status = 'error', next_retry_at = NULL");
  graph_.graph->summaries_.clear();
  server_.script("/v1/messages", {judgment_reply("Again.", "")});
  EXPECT_EQ(tick().summarized, 1u);
  EXPECT_EQ(row("c1"), "pending/unfinished/Again./1/Open question");
}

TEST_F(IdlePass, TakesTheFourMostRecentlyChangedAsInstants) {
  server_.script("/v1/messages", {judgment_reply("S")});
  add_conversation("a", "-10 minutes");
  // 20 minutes ago, written with an offset: as text it would sort first.
  add_conversation("b", "-10 minutes");
  run_sql(
      "UPDATE conversations SET updated_at = strftime('%Y-%m-%dT%H:%M:%S+05:00', 'now', "
      "'-20 minutes', '+5 hours') WHERE conversation_id = 'b'");
  add_conversation("c", "NULL");  // created only: as text it would sort last
  set_times("c", "NULL", "-30 minutes");
  add_conversation("d", "-40 minutes");
  add_conversation("e", "-50 minutes");
  add_conversation("fresh", "-1 minutes");
  add_conversation("empty", "-10 minutes", "text", 0);
  EXPECT_EQ(tick().summarized, 4u);
  for (const char* id : {"a", "b", "c", "d"}) EXPECT_EQ(row(id).substr(0, 8), "pending/") << id;
  EXPECT_EQ(row("e"), "<none>");
  EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::milliseconds>(3, std::chrono::seconds(6))));
  EXPECT_EQ(tick().summarized, 1u);
  EXPECT_EQ(row("e").substr(0, 8), "pending/");
  EXPECT_EQ(tick(), IdleTickCounts{});
}

TEST_F(IdlePass, SkipsWhatTheGraphHoldsAndRecordsAMissingFile) {
  add_conversation("known", "-10 minutes");
  add_conversation("gone", "-20 minutes", "");
  graph_.graph->summaries_["known"] = {"from before", "", "design", {}, {}, {}, {}};
  EXPECT_EQ(tick(), (IdleTickCounts{0, 0, 1, 1}));
  EXPECT_EQ(row("known"), "pending/unfinished/-/-/-");
  EXPECT_EQ(value("SELECT status || '/' || error_kind || '/' || failure_count FROM digest_items "
                  "WHERE conversation_id = 'gone'"),
            "error/vault_io/1");
  EXPECT_EQ(retry_minutes("gone"), "60");
  EXPECT_EQ(server_.count_to("/v1/messages"), 0u);
}

// What a user, a sync tool or a download can put where an indexed conversation's file was, or
// a row whose file lies outside the vault: none of it is read, nothing of the secrets reaches
// the provider, each is its conversation's vault error, and the pass goes on to the plain one.
TEST_F(IdlePass, HostileFilesNeverReachTheProviderNorStopThePass) {
  change_settings([](AppConfig& c) { c.anthropic_api_key = "sk-ant-KEY-\u5bc6\u94a5"; });
  std::ofstream(*nusk::token_path()) << "TOKEN-\u4ee4\u724c-0123";
  ASSERT_TRUE(std::filesystem::exists(*nusk::secrets_path()));
  ASSERT_TRUE(std::filesystem::exists(*nusk::config_path()));
  std::ofstream(home() / "outside.md") << "OUTSIDE caf\u00e9";
  std::ofstream(data() / "stray.md") << "DATA FOLDER \U0001F510";
  namespace fs = std::filesystem;
  struct Layout {
    const char* id;
    std::function<void(const fs::path& file)> make;  // replaces the conversation's file
  };
  const std::vector<Layout> layouts = {
      {"link-secrets", [](const fs::path& f) { fs::create_symlink(*nusk::secrets_path(), f); }},
      {"hard-token", [](const fs::path& f) { fs::create_hard_link(*nusk::token_path(), f); }},
      {"hard-secrets", [](const fs::path& f) { fs::create_hard_link(*nusk::secrets_path(), f); }},
      {"hard-config", [](const fs::path& f) { fs::create_hard_link(*nusk::config_path(), f); }},
      {"fifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
      {"pagemap", [](const fs::path& f) { fs::create_symlink("/proc/self/pagemap", f); }},
  };
  for (const auto& layout : layouts) {
    const fs::path file = add_conversation(layout.id, "-10 minutes");
    fs::remove(file);
    layout.make(file);
  }
  // Rows whose files lie outside the vault: beside it, and through a platform folder that a
  // link swapped for the data folder.
  add_conversation("outside", "-10 minutes");
  run_sql("UPDATE conversations SET file_path = '" + (home() / "outside.md").string() +
          "' WHERE conversation_id = 'outside'");
  fs::create_directory_symlink(data(), *vault_dir() / "linked");
  add_conversation("linked", "-10 minutes", "");
  run_sql("UPDATE conversations SET file_path = '" +
          (*vault_dir() / "linked" / "stray.md").string() + "' WHERE conversation_id = 'linked'");
  add_conversation("plain", "-60 minutes", "# Plain \u4e2d\u6587 \U0001F600");
  server_.script("/v1/messages", {judgment_reply("Plain.")});

  IdleTickCounts total;
  for (int pass = 0; pass < 4; ++pass) {
    const auto counts = tick();
    total.summarized += counts.summarized;
    total.failed_other += counts.failed_other;
  }
  EXPECT_EQ(total.summarized, 1u);
  EXPECT_EQ(total.failed_other, layouts.size() + 2);
  for (const auto& layout : layouts) {
    EXPECT_EQ(value("SELECT status || '/' || error_kind FROM digest_items WHERE conversation_id "
                    "= '" +
                    std::string(layout.id) + "'"),
              "error/vault_io")
        << layout.id;
  }
  for (const char* id : {"outside", "linked"}) {
    EXPECT_EQ(value("SELECT error_kind FROM digest_items WHERE conversation_id = '" +
                    std::string(id) + "'"),
              "vault_io")
        << id;
  }
  const auto sent = server_.requests_to("/v1/messages");
  ASSERT_EQ(sent.size(), 1u);
  for (const char* secret : {"sk-ant-KEY", "TOKEN-", "OUTSIDE", "DATA FOLDER"}) {
    EXPECT_EQ(sent[0].body.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(sent[0].body.find("Plain"), std::string::npos);
}

// Each kind of failure waits its own growing delay.
TEST_F(IdlePass, FailureKindsChooseTheirDelays) {
  struct Case {
    const char* id;
    Reply reply;
    const char* kind;
    std::vector<const char*> delays;
    bool rate_limited;
  };
  const Case cases[] = {
      {"auth", Reply::text(401, "no"), "auth", {"1440", "1440", "1440"}, false},
      {"transient", Reply::text(503, "busy"), "transient", {"15", "30", "60"}, false},
      {"limited", Reply::text(429, "slow"), "rate_limit", {"30", "60", "120"}, true},
      {"long",
       Reply::text(400, "maximum context length"),
       "context_length",
       {"1440", "2880", "5760"},
       false},
      {"odd", Reply::text(400, "what"), "other", {"60", "120", "240"}, false},
  };
  for (const auto& c : cases) {
    add_conversation(c.id, "-10 minutes");
    server_.script("/v1/messages", {c.reply});
    for (std::size_t n = 0; n < c.delays.size(); ++n) {
      const auto counts = tick();
      EXPECT_EQ(counts.rate_limited, c.rate_limited ? 1u : 0u) << c.id;
      EXPECT_EQ(counts.failed_other, c.rate_limited ? 0u : 1u) << c.id;
      EXPECT_EQ(value("SELECT error_kind || '/' || failure_count FROM digest_items WHERE "
                      "conversation_id = '" +
                      std::string(c.id) + "'"),
                std::string(c.kind) + "/" + std::to_string(n + 1));
      EXPECT_EQ(retry_minutes(c.id), c.delays[n]) << c.id << " failure " << n + 1;
      run_sql(
          "UPDATE digest_items SET next_retry_at = datetime('now', '-1 minutes') WHERE "
          "conversation_id = '" +
          std::string(c.id) + "'");
    }
    run_sql("UPDATE digest_items SET next_retry_at = datetime('now', '+1 days')");
  }
}

// A key never set, or refused, waits for the settings rather than a time: once the keys or the
// models change, the next pass tries those conversations again; no other kind is hurried.
TEST_F(IdlePass, KeyFailuresAreRetriedOnceTheProviderSettingsChange) {
  context_.settings = std::make_shared<SettingsMemory>();
  auto waiting = [&] {
    auto counts = count_waiting_failures(*index_);
    if (!counts) return counts.error();
    std::string out;
    for (const auto& w : *counts) out += w.kind + ":" + std::to_string(w.count) + " ";
    return out;
  };
  change_settings([](AppConfig& c) { c.anthropic_api_key.reset(); });
  add_conversation("keyless", "-10 minutes");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(tick().failed_other, 1u);
  EXPECT_EQ(value("SELECT error_kind FROM digest_items WHERE conversation_id = 'keyless'"),
            "missing_key");
  EXPECT_EQ(retry_minutes("keyless"), "1440");
  EXPECT_EQ(tick(), IdleTickCounts{});  // the same settings: it waits

  // A wrong key is refused; "busy" meets a busy provider whatever the key.
  add_conversation("refused", "-10 minutes");
  add_conversation("busy", "-10 minutes");
  server_.route("/v1/messages", [](const nusk::testing::RecordedRequest& request) {
    if (request.body.find("Title busy") != std::string::npos) return Reply::text(503, "x");
    if (request.header("x-api-key") != "sk-right") return Reply::text(401, "bad key");
    return judgment_reply("Judged.");
  });
  change_settings([](AppConfig& c) { c.anthropic_api_key = "sk-wrong"; });
  EXPECT_EQ(tick().failed_other, 3u);  // "keyless" is tried again at once, with the others
  EXPECT_EQ(waiting(), "auth:2 transient:1 ");
  EXPECT_EQ(tick(), IdleTickCounts{});

  change_settings([](AppConfig& c) { c.anthropic_api_key = "sk-right"; });
  EXPECT_EQ(tick().summarized, 2u);  // the transient one keeps its time
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(waiting(), "transient:1 ");
  EXPECT_EQ(server_.requests_to("/v1/messages").back().header("x-api-key"), "sk-right");
}

// A save of the settings wakes the application's loop (as the settings command does) from its
// minute's pause: a conversation that failed for want of a key is judged as soon as the key is
// saved. The bound only spares a loaded machine; without the wake the pass would come after a
// minute.
TEST_F(IdlePass, SavingTheSettingsRetriesAMissingKeyAtOnce) {
  context_.settings = std::make_shared<SettingsMemory>();
  change_settings([](AppConfig& c) { c.anthropic_api_key.reset(); });
  add_conversation("keyless", "-10 minutes");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(tick().failed_other, 1u);
  server_.script("/v1/messages", {judgment_reply("Judged once the key came.")});

  std::mutex mutex;
  std::condition_variable moved;
  bool started = false;
  std::uint64_t summarized = 0;
  LoopSteps steps;
  steps.wake = &idle_summarizer_wake();
  steps.auto_pass = [&] {
    std::lock_guard lock(mutex);
    started = true;
    moved.notify_all();
    return AutoPassResult{};
  };
  steps.tick = [&] {
    auto counts = idle_summarizer_tick(context_);
    std::lock_guard lock(mutex);
    if (counts) summarized += counts->summarized;
    moved.notify_all();
    return counts;
  };
  auto reached = [&](const std::function<bool()>& condition) {
    std::unique_lock lock(mutex);
    return moved.wait_for(lock, std::chrono::seconds(30), condition);
  };
  std::stop_source stop;
  std::thread loop([&] { digest_background_loop(steps, system_clock(), stop.get_token()); });
  EXPECT_TRUE(reached([&] { return started; }));

  change_settings([](AppConfig& c) { c.anthropic_api_key = "sk-ant-新"; });
  idle_summarizer_wake().wake();
  EXPECT_TRUE(reached([&] { return summarized == 1; }));
  stop.request_stop();
  loop.join();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(row("keyless"), "pending/unfinished/Judged once the key came./1/Open question");
  const auto sent = server_.requests_to("/v1/messages");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().header("x-api-key"), "sk-ant-新");
}

// The configured model fails and the default "agentic" role (Anthropic, without its key) is
// tried after it: what is recorded, kind and delay included, is the configured model's failure,
// the fallback's only added to the text.
TEST_F(IdlePass, TheConfiguredModelsFailureIsRecordedNotTheFallbacks) {
  http::Limits limits = short_limits();
  limits.total = std::chrono::milliseconds(300);
  const http::Client quick(limits);
  chat::ChatEnv env = env_;
  env.client = &quick;
  context_.chat = &env;
  change_settings([](AppConfig& c) {
    c.anthropic_api_key.reset();
    c.openai_api_key = "sk-openai";
    c.model_assignments = ModelAssignments{{"chat", {{"openai", "gpt-test"}}}};
  });
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(nusk::testing::free_loopback_port());
  struct Case {
    const char* id;
    std::optional<Reply> reply;  // none: nothing listens
    const char* text;            // what the configured model's failure begins with
    std::vector<std::string> kinds;
    std::optional<std::string> delay;
    bool rate_limited;
  };
  const Case cases[] = {
      {"401",
       Reply::text(401, "bad key"),
       "OpenAI digest error 401 Unauthorized: bad key",
       {"auth"},
       "1440",
       false},
      {"429",
       Reply::text(429, "slow down"),
       "OpenAI digest error 429 Too Many Requests: slow down",
       {"rate_limit"},
       "30",
       true},
      {"not json",
       Reply::text(200, "<html>busy</html>", "text/html"),
       "OpenAI digest parse error: ",
       {"other"},
       "60",
       false},
      {"timeout",
       Reply::hanging(),
       "OpenAI digest request failed: Operation timed out",
       {"transient"},
       "15",
       false},
      // The port's digits can read as a 5xx status to the classifier; either way it is not the
      // fallback's missing key.
      {"refused",
       std::nullopt,
       "OpenAI digest request failed: ",
       {"other", "transient"},
       std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    reset_summarizer_activity();
    add_conversation(c.id, "-10 minutes");
    env.endpoints.openai = c.reply ? server_.base_url() : refused;
    if (c.reply) server_.script("/v1/chat/completions", {*c.reply});
    const auto counts = tick();
    EXPECT_EQ(counts.rate_limited, c.rate_limited ? 1u : 0u) << c.id;
    EXPECT_EQ(counts.failed_other, c.rate_limited ? 0u : 1u) << c.id;
    const auto kind = value("SELECT error_kind FROM digest_items WHERE conversation_id = '" +
                            std::string(c.id) + "'");
    ASSERT_TRUE(kind) << c.id;
    EXPECT_NE(std::find(c.kinds.begin(), c.kinds.end(), *kind), c.kinds.end())
        << c.id << ": " << *kind;
    EXPECT_EQ(retry_minutes(c.id),
              c.delay.value_or(std::to_string(retry_schedule(*kind).base_minutes)))
        << c.id;

    const SummarizerActivity activity = summarizer_activity();
    ASSERT_TRUE(activity.last_error) << c.id;
    const std::string& text = *activity.last_error;
    EXPECT_TRUE(text.starts_with(std::string("[openai/gpt-test] ") + c.text)) << text;
    EXPECT_TRUE(
        text.ends_with("; fallback [anthropic/claude-sonnet-4-6] Anthropic API key missing"))
        << text;
    EXPECT_EQ(activity.last_error_kind, *kind) << c.id;
    run_sql("UPDATE digest_items SET next_retry_at = datetime('now', '+1 days')");
  }

  // A success clears the failure shown.
  add_conversation("fine", "-10 minutes");
  env.endpoints.openai = server_.base_url();
  server_.script(
      "/v1/chat/completions",
      {Reply::json(200, {{"choices", {{{"message", {{"content", R"({"summary":"S"})"}}}}}}})});
  EXPECT_EQ(tick().summarized, 1u);
  EXPECT_EQ(summarizer_activity().last_error, std::nullopt);
}

TEST_F(IdlePass, AGraphReplacedDuringARequestGetsTheSummary) {
  add_conversation("c1", "-10 minutes");
  auto before = graph_.graph;
  auto after = std::make_shared<testing::FakeGraph>();
  server_.route("/v1/messages", [&](const nusk::testing::RecordedRequest&) {
    graph_.graph = after;  // the graph reset happens while the model thinks
    return judgment_reply("S");
  });
  EXPECT_EQ(tick().summarized, 1u);
  EXPECT_TRUE(before->summaries_.empty());
  EXPECT_EQ(after->summaries_.count("c1"), 1u);

  // With no graph to keep a summary no model is asked: the pass ends with the graph's error,
  // and the conversation keeps its turn for when there is one.
  add_conversation("c2", "-10 minutes");
  graph_.graph = nullptr;
  const auto asked = server_.requests_to("/v1/messages").size();
  const auto embedded = server_.requests_to("/api/embeddings").size();
  auto refused = idle_summarizer_tick(context_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "KG database not initialized");
  EXPECT_EQ(server_.requests_to("/v1/messages").size(), asked);
  EXPECT_EQ(server_.requests_to("/api/embeddings").size(), embedded);
  EXPECT_EQ(row("c2"), "<none>");
  graph_.graph = after;
  server_.script("/v1/messages", {judgment_reply("S")});
  EXPECT_EQ(tick().summarized, 1u);
  EXPECT_EQ(after->summaries_.count("c2"), 1u);
}

// The halt check on SQLite's own time form, at whole seconds of the pass's clock.
TEST_F(IdlePass, HaltsAfterTheConfiguredDaysWithoutSuccess) {
  using namespace std::chrono;
  const SysNanos now = clock_.wall_now();
  auto sqlite_form = [](SysNanos t) {
    std::string text = format_rfc3339_utc(t);  // "YYYY-MM-DDTHH:MM:SS+00:00"
    return text.substr(0, 10) + " " + text.substr(11, 8);
  };
  struct Case {
    std::optional<std::int64_t> days;
    seconds age;
    bool halts;
  };
  const Case cases[] = {
      {std::nullopt, hours(72), true},
      {std::nullopt, hours(72) - seconds(1), false},
      {1, hours(24), true},
      {1, hours(24) - seconds(1), false},
      {0, hours(24 * 365), false},
      {-2, hours(24 * 365), false},
  };
  for (const auto& c : cases) {
    run_sql("DELETE FROM digest_items");
    run_sql(
        "INSERT INTO digest_items (conversation_id, status, created_at, updated_at) VALUES "
        "('failing', 'error', '" +
        sqlite_form(now - c.age) + "', '" + sqlite_form(now) + "')");
    change_settings([&](AppConfig& config) {
      config.idle_summarizer_halted.reset();
      config.idle_summarizer_halted_at.reset();
      config.idle_summarizer_auto_halt_days = c.days;
    });
    EXPECT_EQ(tick(), IdleTickCounts{});
    auto config = load_config();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->idle_summarizer_halted.value_or(false), c.halts)
        << (c.days ? *c.days : -99) << " " << c.age.count();
    if (c.halts) {
      EXPECT_EQ(config->idle_summarizer_halted_at, format_rfc3339_utc(now));
    }
  }

  // Halted, or switched off: nothing is asked.
  add_conversation("waiting", "-10 minutes");
  server_.script("/v1/messages", {judgment_reply("S")});
  change_settings([](AppConfig& config) { config.idle_summarizer_halted = true; });
  EXPECT_EQ(tick(), IdleTickCounts{});
  change_settings([](AppConfig& config) {
    config.idle_summarizer_halted = false;
    config.idle_summarizer_auto_halt_days = 0;
    config.digest_auto_summarize = false;
  });
  EXPECT_EQ(tick(), IdleTickCounts{});
  EXPECT_EQ(server_.count_to("/v1/messages"), 0u);
}

TEST_F(IdlePass, AnUnreadableConfigIsNeverRewritten) {
  const std::string garbage = "this is [not toml";
  std::ofstream(config_path(), std::ios::trunc) << garbage;
  run_sql(
      "INSERT INTO digest_items (conversation_id, status, created_at) VALUES "
      "('failing', 'error', '2000-01-01 00:00:00')");
  add_conversation("waiting", "-10 minutes");
  EXPECT_EQ(tick(), IdleTickCounts{});  // halted by the default of 3 days, for this pass
  std::stringstream now;
  now << std::ifstream(config_path()).rdbuf();
  EXPECT_EQ(now.str(), garbage);
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST(ElapsedAtLeastDays, ReadsBothTimeFormsToTheNanosecond) {
  const SysNanos now = *parse_stored_time("2026-03-10T12:00:00.000000001+00:00");
  struct Case {
    const char* time;
    std::int64_t days;
    bool elapsed;
  };
  const Case cases[] = {
      {"2026-03-09T12:00:00.000000001+00:00", 1, true},
      {"2026-03-09T12:00:00.000000002+00:00", 1, false},
      {"2026-03-09 12:00:00", 1, true},
      {"2026-03-09T13:00:00+01:00", 1, true},
      {"2026-03-09 12:00:01", 1, false},
      {"not a time", 1, false},
      {"2026-03-09 12:00:00", 0, false},
      {"2026-03-09 12:00:00", -1, false},
      {"2026-03-09 12:00:00", 1'000'000'000'000'000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(elapsed_at_least_days(c.time, now, c.days), c.elapsed) << c.time << " " << c.days;
  }
}

}  // namespace
}  // namespace nusk::digest
