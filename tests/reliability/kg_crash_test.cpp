// The knowledge graph under SIGKILL: a child indexes a vault over and over while it writes
// projects and their links, and is killed at a random moment, several rounds
// (NUSK_CRASH_ROUNDS for more). After each kill every acknowledged project and link is there,
// each conversation's keyword rows are whole or absent (and every entity's frequency is the
// sum of its mentions), nothing was moved aside or wiped; at the end a full run finishes.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "chat/provider.hpp"
#include "config/data_dirs.hpp"
#include "config/paths.hpp"
#include "kg/commands_graph.hpp"
#include "kg/database.hpp"
#include "kg/keywords.hpp"
#include "kg/locked.hpp"
#include "kg/rows.hpp"
#include "kg/store.hpp"
#include "kg/vault_documents.hpp"
#include "records/text.hpp"
#include "state/states.hpp"

extern char** environ;

namespace nusk {
namespace {

namespace fs = std::filesystem;
constexpr int CONVERSATIONS = 120;

int rounds() {
  const char* text = std::getenv("NUSK_CRASH_ROUNDS");
  return text ? std::max(1, std::atoi(text)) : 5;
}

void write_vault() {
  ASSERT_TRUE(ensure_data_dirs());
  const fs::path vault = vault_dir().value();
  std::mt19937 rng(3);
  const char* platforms[] = {"claude", "chatgpt", "gemini"};
  for (int i = 0; i < CONVERSATIONS; ++i) {
    std::string user;
    for (int w = 0; w < 40; ++w) user += "word" + std::to_string(rng() % 300) + " ";
    std::ofstream(vault / platforms[i % 3] / ("conv-" + std::to_string(i) + ".md"))
        << "---\nid: conv-" << i << "\ntitle: Conversation " << i << "\n---\n\n### You\n"
        << user << "\n";
  }
}

// Each conversation's keyword entity ids with how often its keywords give each.
std::map<std::string, std::map<std::string, std::int64_t>> expected_rows() {
  std::map<std::string, std::map<std::string, std::int64_t>> out;
  auto documents = load_vault_conversations().value();
  for (const auto& c : extract_keywords(keyword_documents(documents))) {
    auto& ids = out[c.conv_id];
    for (const auto& k : c.keywords) {
      const auto id = identifier_slug(keyword_matching_form(k.term));
      if (!id.empty()) ++ids[id];
    }
  }
  return out;
}

struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child start_child() {
  int pipe_fds[2];
  EXPECT_EQ(pipe(pipe_fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  const std::string count = std::to_string(CONVERSATIONS);
  char* argv[] = {const_cast<char*>(KG_CRASH_CHILD), const_cast<char*>(count.c_str()), nullptr};
  Child child;
  EXPECT_EQ(posix_spawn(&child.pid, KG_CRASH_CHILD, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  child.out = pipe_fds[0];
  return child;
}

// Reads the child's output into `text` until it holds a whole "ack" line; false when the output
// ends first or a minute passes (a loaded machine may take seconds to open the database).
bool wait_for_ack(int fd, std::string& text) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    const auto at = text.find("ack ");
    if (at != std::string::npos && text.find('\n', at) != std::string::npos) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Every "ack N" line the child wrote: `text`, read so far, and the rest until the pipe closes.
std::set<int> read_acks(int fd, std::string text) {
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  std::set<int> acks;
  std::size_t at = 0;
  while ((at = text.find("ack ", at)) != std::string::npos) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line cut by the kill was not acknowledged
    acks.insert(std::stoi(text.substr(at + 4, end - at - 4)));
    at = end;
  }
  return acks;
}

void expect_consistent(const KgDatabase& db, const std::set<int>& acknowledged,
                       const std::map<std::string, std::map<std::string, std::int64_t>>& expected) {
  auto projects = kg_list_projects(db).value();
  std::set<std::string> ids;
  for (const auto& p : projects) ids.insert(p.id);
  for (const int i : acknowledged) {
    ASSERT_TRUE(ids.contains("p" + std::to_string(i))) << "acknowledged project " << i;
    auto links = kg_list_project_conversations(db, "p" + std::to_string(i)).value();
    ASSERT_EQ(links.size(), 1u) << "acknowledged link " << i;
  }
  // Mentions: per conversation none, or every expected id, each counted the same number of runs.
  auto rows = db.query("?[e, c, n] := *kg_mention[e, c, n, _, _, _]").value();
  std::map<std::string, std::map<std::string, std::int64_t>> mentions;
  std::map<std::string, std::int64_t> summed;
  for (const auto& row : rows.rows) {
    mentions[kg_rows::text(row, 1)][kg_rows::text(row, 0)] = kg_rows::integer(row, 2);
    summed[kg_rows::text(row, 0)] += kg_rows::integer(row, 2);
  }
  for (const auto& [conv, got] : mentions) {
    const auto& want = expected.at(conv);
    ASSERT_EQ(got.size(), want.size()) << conv;
    const auto runs = got.begin()->second / want.at(got.begin()->first);
    for (const auto& [id, count] : got) {
      ASSERT_TRUE(want.contains(id)) << conv << " " << id;
      EXPECT_EQ(count, runs * want.at(id)) << conv << " " << id;
    }
  }
  auto entities = db.query("?[id, f] := *kg_entity[id, _, f, _, _]").value();
  for (const auto& row : entities.rows) {
    EXPECT_EQ(kg_rows::integer(row, 1), summed[kg_rows::text(row, 0)]) << kg_rows::text(row, 0);
  }
}

TEST(KgCrash, WhatWasAcknowledgedSurvivesSigkill) {
  const fs::path home = fs::temp_directory_path() / ("kg-crash-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  write_vault();
  const auto expected = expected_rows();
  const std::string folder = (data_dir().value() / "kg.db").string();
  std::mt19937 rng(std::random_device{}());
  std::set<int> acknowledged;
  for (int round = 0; round < rounds(); ++round) {
    Child child = start_child();
    // Even rounds kill at a moment counted from the child's first acknowledged write, so that
    // the run has acknowledged writes to check however slowly the child starts; odd rounds at a
    // moment counted from the start, which may fall while it still opens the database.
    std::string said;
    const bool acked = round % 2 == 1 || wait_for_ack(child.out, said);
    if (acked) {
      const int from = round % 2 == 1 ? 300 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(from + rng() % 1200));
    }
    kill(child.pid, SIGKILL);
    int status = 0;
    waitpid(child.pid, &status, 0);
    ASSERT_TRUE(acked) << "round " << round << ": no acknowledged write within a minute";
    const auto acks = read_acks(child.out, std::move(said));
    close(child.out);
    acknowledged.insert(acks.begin(), acks.end());
    auto db = kg_open(folder);
    ASSERT_TRUE(db) << db.error();
    SCOPED_TRACE("round " + std::to_string(round));
    expect_consistent(*db, acknowledged, expected);
    for (const auto& entry : fs::directory_iterator(folder + "/..")) {
      ASSERT_FALSE(entry.path().filename().string().starts_with("kg.db.broken-"));
    }
  }
  EXPECT_FALSE(acknowledged.empty());
  // The next run finishes.
  KgState kg;
  **kg.kg.lock() = std::make_shared<KgDatabase>(kg_open(folder).value());
  GraphCacheState cache;
  chat::ChatEnv env;
  env.endpoints = http::Endpoints::all_at("http://127.0.0.1:9");
  auto done = cmd_kg_index_vault(env, {}, kg, cache, "ollama", "none", false);
  ASSERT_TRUE(done) << done.error();
  expect_consistent(****kg.kg.lock(), acknowledged, expected);
  **kg.kg.lock() = std::nullopt;
  fs::remove_all(home);
}

}  // namespace
}  // namespace nusk
