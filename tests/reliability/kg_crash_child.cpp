// The graph under SIGKILL, the working side: indexes the data folder's vault again and again
// while it writes projects and their links as the project routes do, saying "ack N" on
// standard output once project N and its link are written. Runs until it is killed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "chat/provider.hpp"
#include "config/paths.hpp"
#include "kg/commands_graph.hpp"
#include "kg/database.hpp"
#include "kg/locked.hpp"
#include "kg/store.hpp"
#include "state/states.hpp"

int main(int argc, char** argv) {
  using namespace nusk;
  const int conversations = argc > 1 ? std::atoi(argv[1]) : 1;
  auto opened = kg_open((data_dir().value() / "kg.db").string());
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().c_str());
    return 2;
  }
  auto kg = std::make_shared<KgState>();
  **kg->kg.lock() = std::make_shared<KgDatabase>(std::move(*opened));
  std::thread indexing([kg] {
    chat::ChatEnv env;
    env.endpoints = http::Endpoints::all_at("http://127.0.0.1:9");  // topic calls fail at once
    GraphCacheState cache;
    for (;;) {
      auto done = cmd_kg_index_vault(env, {}, *kg, cache, "ollama", "none", false);
      if (!done) std::fprintf(stderr, "index: %s\n", done.error().c_str());
    }
  });
  for (int i = 0;; ++i) {
    const std::string id = "p" + std::to_string(i);
    auto written = with_kg_state(*kg, [&](const KgDatabase& db) -> KgResult {
      if (auto put = kg_put_project(db, id, "Project " + std::to_string(i), "", {}); !put) {
        return put;
      }
      return kg_link_project_conversation(db, id, "conv-" + std::to_string(i % conversations),
                                          "general", i);
    });
    if (written) {
      std::printf("ack %d\n", i);
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}
