// Test support for the digest: an in-memory graph, a source that hands it out (or fails as an
// empty or poisoned KgState would), and a clock whose sleeps pass at once.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "chat/provider.hpp"
#include "config/data_dirs.hpp"
#include "config/paths.hpp"
#include "config/settings.hpp"
#include "config/test_home.hpp"
#include "db/conversation_store.hpp"
#include "db/index_db.hpp"
#include "db/testing/sql_helpers.hpp"
#include "digest/clock.hpp"
#include "digest/graph.hpp"
#include "fake_http.hpp"
#include "records/ingest.hpp"
#include "records/stored.hpp"
#include "state/states.hpp"

namespace nusk::digest::testing {

// The graph's relations as plain maps, in key order like the engine's. A failing operation
// can be named in `fail` (its name as in DigestGraph); it then answers "DrelmDB query error:
// injected" or "DrelmDB mutation error: injected".
class FakeGraph final : public DigestGraph {
 public:
  struct Summary {
    std::string summary, project_hint, phase;
    std::vector<std::string> key_decisions, key_topics;
    std::vector<double> embedding;
    std::string key_topics_text;  // when set, stored instead of key_topics (unreadable lists)
  };
  struct Project {
    std::string name, description;
  };
  struct Link {
    std::string phase;
    std::int64_t order = 0;
  };

  mutable std::mutex mutex;
  std::map<std::string, Summary> summaries_;
  std::map<std::string, Project> projects_;
  std::map<std::pair<std::string, std::string>, Link> links_;     // (project, conversation)
  std::map<std::string, std::string> topics_;                     // id -> name
  std::vector<std::pair<std::string, std::string>> topic_links_;  // (topic, conversation)
  std::optional<LatestDigest> digest_;
  std::vector<std::string> fail;
  mutable std::vector<std::string> calls;  // operation names in call order

  std::expected<std::optional<SummaryHead>, std::string> summary(
      const std::string& conv_id) const override {
    std::lock_guard lock(mutex);
    if (failing("summary")) return read_error();
    auto it = summaries_.find(conv_id);
    if (it == summaries_.end()) return std::optional<SummaryHead>();
    return SummaryHead{it->second.summary, it->second.project_hint, it->second.phase};
  }
  std::expected<std::vector<std::string>, std::string> key_topics(
      const std::string& conv_id) const override {
    std::lock_guard lock(mutex);
    if (failing("key_topics")) return read_error();
    auto it = summaries_.find(conv_id);
    if (it == summaries_.end() || !it->second.key_topics_text.empty()) {
      return std::vector<std::string>();
    }
    return it->second.key_topics;
  }
  KgResult put_summary(const std::string& conv_id, const std::string& summary,
                       const std::string& project_hint, const std::string& phase,
                       const std::vector<std::string>& key_decisions,
                       const std::vector<std::string>& key_topics,
                       const std::vector<double>& embedding) const override {
    std::lock_guard lock(mutex);
    if (failing("put_summary")) return write_error();
    self().summaries_[conv_id] =
        Summary{summary, project_hint, phase, key_decisions, key_topics, embedding, {}};
    return {};
  }
  std::expected<std::vector<SummaryRow>, std::string> summaries() const override {
    std::lock_guard lock(mutex);
    if (failing("summaries")) return read_error();
    std::vector<SummaryRow> rows;
    for (const auto& [id, s] : summaries_) {
      rows.push_back(
          {id, s.summary, s.project_hint, s.phase, texts_to_json_text(s.key_decisions),
           s.key_topics_text.empty() ? texts_to_json_text(s.key_topics) : s.key_topics_text});
    }
    return rows;
  }
  std::expected<std::unordered_map<std::string, std::pair<std::string, std::string>>, std::string>
  conversation_projects(const std::vector<std::string>& conv_ids) const override {
    std::lock_guard lock(mutex);
    if (failing("conversation_projects")) return read_error();
    std::unordered_map<std::string, std::pair<std::string, std::string>> out;
    for (const auto& [key, link] : links_) {
      auto project = projects_.find(key.first);
      if (project == projects_.end() || !wanted(conv_ids, key.second)) continue;
      out[key.second] = {key.first, project->second.name};
    }
    return out;
  }
  std::expected<std::unordered_map<std::string, std::vector<std::string>>, std::string>
  conversation_topics(const std::vector<std::string>& conv_ids) const override {
    std::lock_guard lock(mutex);
    if (failing("conversation_topics")) return read_error();
    std::unordered_map<std::string, std::vector<std::string>> out;
    for (const auto& [topic, conv] : topic_links_) {
      auto named = topics_.find(topic);
      if (named != topics_.end() && wanted(conv_ids, conv)) out[conv].push_back(named->second);
    }
    return out;
  }
  std::expected<std::vector<ProjectSummary>, std::string> projects() const override {
    std::lock_guard lock(mutex);
    if (failing("projects")) return read_error();
    std::vector<ProjectSummary> out;
    for (const auto& [id, p] : projects_) {
      std::int64_t count = 0;
      for (const auto& [key, link] : links_) count += key.first == id;
      out.push_back({id, p.name, p.description, count});
    }
    return out;
  }
  std::expected<std::vector<ProjectConversationLink>, std::string> project_conversations(
      const std::string& project_id) const override {
    std::lock_guard lock(mutex);
    if (failing("project_conversations")) return read_error();
    std::vector<ProjectConversationLink> out;
    for (const auto& [key, link] : links_) {
      if (key.first == project_id) out.push_back({key.second, link.phase, link.order});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.order < b.order; });
    return out;
  }
  KgResult put_project(const std::string& id, const std::string& name,
                       const std::string& description) const override {
    std::lock_guard lock(mutex);
    if (failing("put_project")) return write_error();
    self().projects_[id] = {name, description};
    return {};
  }
  KgResult link_project_conversation(const std::string& project_id, const std::string& conv_id,
                                     const std::string& phase,
                                     std::int64_t order_hint) const override {
    std::lock_guard lock(mutex);
    if (failing("link_project_conversation")) return write_error();
    self().links_[{project_id, conv_id}] = {phase, order_hint};
    return {};
  }
  std::expected<std::optional<LatestDigest>, std::string> latest_digest() const override {
    std::lock_guard lock(mutex);
    if (failing("latest_digest")) return read_error();
    return digest_;
  }
  KgResult put_latest_digest(const std::string& content, const std::string& generated_at,
                             const std::string& conv_hash) const override {
    std::lock_guard lock(mutex);
    if (failing("put_latest_digest")) return write_error();
    self().digest_ = LatestDigest{content, generated_at, conv_hash};
    return {};
  }

 private:
  FakeGraph& self() const { return const_cast<FakeGraph&>(*this); }
  bool failing(const std::string& name) const {
    calls.push_back(name);
    return std::find(fail.begin(), fail.end(), name) != fail.end();
  }
  static bool wanted(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
  static std::unexpected<std::string> read_error() {
    return std::unexpected<std::string>("DrelmDB query error: injected");
  }
  static std::unexpected<std::string> write_error() {
    return std::unexpected<std::string>("DrelmDB mutation error: injected");
  }
};

// Hands out `graph` (replaceable at any time), or fails as an empty (`graph` null) or a
// poisoned state would. Counts how often a graph was taken and whether a lease is held.
class FakeSource final : public GraphSource {
 public:
  explicit FakeSource(std::shared_ptr<FakeGraph> g = std::make_shared<FakeGraph>())
      : graph(std::move(g)) {}

  std::shared_ptr<FakeGraph> graph;
  bool poisoned = false;
  mutable int taken = 0;

  std::expected<std::shared_ptr<const DigestGraph>, GraphUnavailable> current() const override {
    ++taken;
    if (poisoned)
      return std::unexpected(GraphUnavailable{true, "poisoned lock: another task failed inside"});
    if (!graph) return std::unexpected(GraphUnavailable{});
    return std::shared_ptr<const DigestGraph>(graph);
  }
  std::expected<GraphLease, GraphUnavailable> locked() const override {
    auto g = current();
    if (!g) return std::unexpected(g.error());
    return GraphLease{*g, nullptr};
  }
};

// Wall and monotonic time that move only when the test moves them or when something sleeps;
// `on_sleep` runs after each sleep has moved both (it may move them further, or stop the run).
class FakeClock final : public Clock {
 public:
  explicit FakeClock(SysNanos start = SysNanos(std::chrono::seconds(1'780'000'000)))
      : wall_(start) {}

  SysNanos wall_now() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  Monotonic monotonic_now() const override {
    std::lock_guard lock(mutex_);
    return mono_;
  }
  bool sleep(std::chrono::milliseconds duration, std::stop_token stop) const override {
    if (stop.stop_requested()) return false;
    {
      std::lock_guard lock(mutex_);
      wall_ += duration;
      mono_ += duration;
      sleeps_.push_back(duration);
    }
    if (on_sleep) on_sleep();
    return !stop.stop_requested();
  }
  void set_wall(SysNanos time) const {
    std::lock_guard lock(mutex_);
    wall_ = time;
  }
  // Moves the wall clock alone (a user setting the time).
  void jump_wall(std::chrono::seconds by) const {
    std::lock_guard lock(mutex_);
    wall_ += by;
  }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

  std::function<void()> on_sleep;

 private:
  mutable std::mutex mutex_;
  mutable SysNanos wall_;
  mutable Monotonic mono_{};
  mutable std::vector<std::chrono::milliseconds> sleeps_;
};

// A home of its own with the data folder, an open index in DbState, the fake graph and clock,
// and a ChatEnv whose every provider address is a fake server on loopback, with short limits.
class DigestFixture : public nusk::testing::TempHome {
 protected:
  DigestFixture() : client_(short_limits()) {
    env_.client = &client_;
    env_.endpoints = http::Endpoints::all_at(server_.base_url());
  }

  static http::Limits short_limits() {
    http::Limits limits;
    limits.connect = std::chrono::milliseconds(1000);
    limits.total = std::chrono::milliseconds(1500);
    limits.idle = std::chrono::milliseconds(1500);
    return limits;
  }

  void SetUp() override {
    auto made = ensure_data_dirs();
    ASSERT_TRUE(made) << made.error();
    auto opened = open_index_db();
    ASSERT_TRUE(opened) << opened.error();
    index_ = *opened;
    **db_.db.lock() = index_;
  }

  // A conversation with `messages` messages and its vault file (vault/<platform>/<id>.md) holding
  // `text` (no file when
  // `text` is empty); its two times are SQLite modifiers of now ("-10 minutes") or exact texts.
  std::string add_conversation(const std::string& id, const std::string& updated_at,
                               const std::string& text = "Some content", int messages = 1,
                               const std::string& platform = "claude") {
    IngestPayload p;
    p.conversation_id = id;
    p.platform = platform;
    p.title = "Title " + id;
    for (int i = 0; i < messages; ++i) {
      Message m;
      m.role = i % 2 ? "assistant" : "user";
      m.content = "message " + std::to_string(i);
      p.messages.push_back(std::move(m));
    }
    const auto path = *vault_dir() / platform / (id + ".md");
    std::filesystem::create_directories(path.parent_path());
    if (!text.empty()) std::ofstream(path) << text;
    auto indexed = index_conversation(*index_, p, path.string(), "hash-" + id);
    EXPECT_TRUE(indexed) << (indexed ? "" : indexed.error());
    set_times(id, updated_at, std::nullopt);
    return path.string();
  }

  // Sets updated_at (and created_at when given): a text beginning with "+" or "-" is a
  // modifier of now, "NULL" is NULL, anything else an exact text.
  void set_times(const std::string& id, const std::string& updated_at,
                 const std::optional<std::string>& created_at) {
    auto value = [](const std::string& t) {
      if (t == "NULL") return std::string("NULL");
      if (!t.empty() && (t[0] == '+' || t[0] == '-')) return "datetime('now', '" + t + "')";
      return "'" + t + "'";
    };
    std::string sql = "UPDATE conversations SET updated_at = " + value(updated_at);
    if (created_at) sql += ", created_at = " + value(*created_at);
    run_sql(sql + " WHERE conversation_id = '" + id + "'");
  }

  void run_sql(const std::string& sql) { nusk::testing::exec_sql(*index_, sql); }

  std::optional<std::string> value(const std::string& sql) {
    return nusk::testing::query_value(*index_, sql);
  }

  void change_settings(const std::function<void(AppConfig&)>& change) {
    auto updated = update_config(change);
    ASSERT_TRUE(updated) << updated.error();
  }

  std::filesystem::path config_path() const {
    return std::filesystem::path(home()) / ".nusk" / "config.toml";
  }

  nusk::testing::FakeHttpServer server_;
  http::Client client_;
  chat::ChatEnv env_;
  std::shared_ptr<IndexDb> index_;
  DbState db_;
  FakeSource graph_;
  FakeClock clock_;
};

}  // namespace nusk::digest::testing
