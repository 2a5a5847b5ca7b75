// The knowledge graph at vault scale, figures beside their targets (never asserted):
// - indexing 5,000 generated conversations (a Zipf-skewed vocabulary) through
//   cmd_kg_index_vault: the whole run, the graph writes (one script per conversation;
//   target_write_s_at_most 10), and the writes the older way, four scripts per keyword, for
//   comparison; the longest wait of an inline command for KgState while it runs
//   (target_wait_ms_at_most 50);
// - the view of 10,000 conversation nodes built and written as the page receives it, cut to
//   20 MB (target_view_s_at_most 2), with the time the graph's lock is held for it, its bytes
//   and the process's peak memory; then the whole view written to a file as it is made, compact
//   as search and the agent's tools take it and indented as the dump prints it (its edges
//   counted first, as the dump does), each with its bytes, time and peak memory, its time
//   beside writing as many bytes to a file (target_whole_vs_write_at_most 2,
//   target_dump_vs_write_at_most 2) and the memory it took beyond the process's earlier peak as
//   a share of its bytes (target_whole_peak_growth_vs_output_at_most 0.25, and the dump's).
// - twenty ordinary index runs over one unchanged vault of 1,000 conversations (answers of
//   2,000 words), each on a thread of its own as the program's workers run them: the process's
//   resident memory after each run (rss_mib_run_1 .. rss_mib_run_20); it levels off
//   (target_growth_mib_run_10_to_20_at_most 16, the memtables' bound; it grew some 2 MiB a run
//   for good before memtables were bounded and the runs gave their arenas' pages back), and
//   what the graph's folder holds after them: its write-ahead logs' megabytes and its table
//   files (writes reach table files).
// - "Index vault" over 10,000 conversations of some 10 KB each (97 MB of Markdown): the whole
//   run's time and the process's peak resident memory beyond what it held before the run
//   (peak_growth_mb, target_peak_growth_mb_at_most 150), beside the way it read the vault before
//   (every file loaded, then the keywords of all extracted at once: whole_read_s and
//   whole_read_peak_growth_mb) and its own reading and extraction (read_extract_s), each peak
//   taken from a reset of the process's high-water mark.
// The provider is an address where nothing listens, so topic discovery fails at once.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "chat/provider.hpp"
#include "common/check_size.hpp"
#include "config/data_dirs.hpp"
#include "config/paths.hpp"
#include "json/writer.hpp"
#include "kg/commands_graph.hpp"
#include "kg/database.hpp"
#include "kg/keywords.hpp"
#include "kg/locked.hpp"
#include "kg/seeded_view.hpp"
#include "kg/store.hpp"
#include "kg/vault_documents.hpp"
#include "records/graph.hpp"
#include "records/text.hpp"
#include "state/states.hpp"

namespace nusk {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Words "w0".."w1999" with Zipf weights (s = 1.1): a few common, most rare.
class Vocabulary {
 public:
  explicit Vocabulary(std::size_t size) : words_(size) {
    std::vector<double> weights(size);
    for (std::size_t i = 0; i < size; ++i) {
      words_[i] = "term" + std::to_string(i) + "x";
      weights[i] = 1.0 / std::pow(static_cast<double>(i + 1), 1.1);
    }
    pick_ = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
  }
  const std::string& draw(std::mt19937& rng) { return words_[pick_(rng)]; }

 private:
  std::vector<std::string> words_;
  std::discrete_distribution<std::size_t> pick_;
};

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The time to write `bytes` bytes to the file `path` in 1 MiB blocks (the file removed after).
double write_seconds(const fs::path& path, std::size_t bytes) {
  const std::string block(std::size_t{1} << 20, 'x');
  const auto start = Clock::now();
  {
    std::ofstream out(path, std::ios::binary);
    for (std::size_t done = 0; done < bytes; done += block.size())
      out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - done)));
  }
  const double seconds = seconds_since(start);
  fs::remove(path);
  return seconds;
}

struct Streamed {
  std::size_t edges = 0;
  std::size_t bytes = 0;
  double seconds = 0;
};

// The whole view written to the file `path` as it is made, through a 1 MiB buffer, its edges
// counted first when `count_edges` (the file removed after); with no path the text is made and
// dropped.
Streamed stream_whole_view(const SeededView& view, json::Style style, bool count_edges,
                           const std::optional<fs::path>& path) {
  Streamed out;
  const auto start = Clock::now();
  if (count_edges) out.edges = whole_view_edge_count(view);
  std::FILE* file = path ? std::fopen(path->c_str(), "wb") : nullptr;
  if (path && !file) return out;
  {
    json::JsonWriter writer(
        style,
        [&](std::string_view piece) {
          out.bytes += file ? std::fwrite(piece.data(), 1, piece.size(), file) : piece.size();
        },
        std::size_t{1} << 20);
    write_whole_view(view, writer);
    writer.flush();
  }
  if (file) std::fclose(file);
  out.seconds = seconds_since(start);
  if (path) fs::remove(*path);
  return out;
}

// `count` conversation files under the data folder's vault, spread over three platforms, each
// with a question of 60 words and an answer of `answer_words` words.
void write_vault(std::size_t count, std::size_t answer_words = 1) {
  (void)ensure_data_dirs();
  const fs::path vault = vault_dir().value();
  Vocabulary vocabulary(2000);
  std::mt19937 rng(7);
  const char* platforms[] = {"claude", "chatgpt", "gemini"};
  for (std::size_t i = 0; i < count; ++i) {
    std::string user;
    for (int w = 0; w < 60; ++w) user += vocabulary.draw(rng) + " ";
    std::string answer = answer_words == 1 ? "answer" : "";
    for (std::size_t w = 0; answer_words > 1 && w < answer_words; ++w) {
      answer += vocabulary.draw(rng) + (w % 12 == 11 ? ".\n" : " ");
    }
    std::ofstream(vault / platforms[i % 3] / ("2024-01-01_conv-" + std::to_string(i) + ".md"))
        << "---\nid: conv-" << i << "\ntitle: Conversation " << i << "\n---\n\n### You\n"
        << user << "\n\n### Assistant\n"
        << answer << "\n";
  }
}

// A new, empty graph at `folder` (whatever stood there removed) held by `kg`.
void open_fresh_graph(KgState& kg, const fs::path& folder) {
  fs::remove_all(folder);
  **kg.kg.lock() = std::make_shared<KgDatabase>(kg_open(folder.string()).value());
}

void BM_IndexVault(benchmark::State& state) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  write_vault(count);
  chat::ChatEnv env;
  env.endpoints = http::Endpoints::all_at("http://127.0.0.1:9");
  for (auto _ : state) {
    const fs::path folder = data_dir().value() / "kg.db";
    KgState kg;
    open_fresh_graph(kg, folder);
    GraphCacheState cache;

    Clock::time_point write_start{}, write_end{};
    KgEmitter emit = [&](std::string_view, std::string payload) {
      if (payload.find("\"current\":2,") != std::string::npos) write_start = Clock::now();
      if (payload.find("\"current\":3,") != std::string::npos ||
          payload.find("\"current\":5,") != std::string::npos) {
        if (write_end == Clock::time_point{}) write_end = Clock::now();
      }
    };
    std::atomic<bool> done = false;
    double longest_wait_ms = 0;
    std::size_t waits = 0;
    std::thread inline_commands([&] {
      while (!done) {
        const auto asked = Clock::now();
        (void)with_kg_state(kg, [&](const KgDatabase&) -> std::expected<void, std::string> {
          longest_wait_ms = std::max(longest_wait_ms, seconds_since(asked) * 1e3);
          return {};
        });
        ++waits;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const auto start = Clock::now();
    auto summary = cmd_kg_index_vault(env, emit, kg, cache, {}, {}, {});
    const double total = seconds_since(start);
    done = true;
    inline_commands.join();
    if (!summary) {
      state.SkipWithError(summary.error().c_str());
      return;
    }
    const auto stats_start = Clock::now();
    (void)cmd_kg_stats(kg);
    const double stats_ms = seconds_since(stats_start) * 1e3;
    auto view = kg_locked_get_graph(kg, 200).value();

    // The same keyword rows the older way: two reads and two writes per keyword.
    auto documents = load_vault_conversations().value();
    const auto keywords = extract_keywords(keyword_documents(documents));
    const fs::path other = data_dir().value() / "kg-four.db";
    fs::remove_all(other);
    auto four = kg_open(other.string()).value();
    const auto four_start = Clock::now();
    for (std::size_t i = 0; i < keywords.size(); ++i) {
      for (const auto& k : keywords[i].keywords) {
        const std::string name = keyword_matching_form(k.term);
        const std::string id = identifier_slug(name);
        (void)kg_put_entity(four, id, name, {}, "keyword");
        (void)kg_put_mention(four, id, keywords[i].conv_id, keywords[i].title,
                             documents[i].file_path, keywords[i].platform);
      }
    }
    const double four_s = seconds_since(four_start);

    state.counters["conversations"] = static_cast<double>(count);
    state.counters["index_s"] = total;
    state.counters["write_s"] = std::chrono::duration<double>(write_end - write_start).count();
    state.counters["target_write_s_at_most"] = 10;
    state.counters["four_scripts_write_s"] = four_s;
    state.counters["longest_wait_ms"] = longest_wait_ms;
    state.counters["target_wait_ms_at_most"] = 50;
    state.counters["lock_probes"] = static_cast<double>(waits);
    state.counters["stats_ms"] = stats_ms;
    state.counters["view200_nodes"] = static_cast<double>(view.nodes.size());
    state.counters["view200_edges"] = static_cast<double>(view.edges.size());
  }
}
BENCHMARK(BM_IndexVault)->Arg(nusk_bench::sized(5000, 50))->Iterations(1)->Unit(benchmark::kSecond);

// The process's resident memory now, in MiB.
double rss_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

void BM_RepeatedIndexRss(benchmark::State& state) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  constexpr int RUNS = 20;
  const fs::path vault = vault_dir().value();
  fs::remove_all(vault);
  write_vault(count, 2000);
  chat::ChatEnv env;
  env.endpoints = http::Endpoints::all_at("http://127.0.0.1:9");
  for (auto _ : state) {
    const fs::path folder = data_dir().value() / "kg.db";
    KgState kg;
    open_fresh_graph(kg, folder);
    GraphCacheState cache;
    const KgEmitter quiet = [](std::string_view, std::string) {};
    std::vector<double> rss;
    for (int run = 0; run < RUNS; ++run) {
      std::expected<std::string, std::string> summary;
      std::thread worker([&] { summary = cmd_kg_index_vault(env, quiet, kg, cache, {}, {}, {}); });
      worker.join();
      if (!summary) {
        state.SkipWithError(summary.error().c_str());
        return;
      }
      rss.push_back(rss_mib());
      state.counters["rss_mib_run_" + std::to_string(run + 1)] = rss.back();
    }
    state.counters["growth_mib_run_10_to_20"] = rss.back() - rss[9];
    state.counters["target_growth_mib_run_10_to_20_at_most"] = 16;
    double wal_mib = 0;
    std::size_t tables = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.path().extension() == ".log") {
        wal_mib += static_cast<double>(entry.file_size()) / (1 << 20);
      }
      tables += entry.path().extension() == ".sst";
    }
    state.counters["wal_mib"] = wal_mib;
    state.counters["table_files"] = static_cast<double>(tables);
  }
}
BENCHMARK(BM_RepeatedIndexRss)
    ->Arg(nusk_bench::sized(1000, 30))
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_GraphView10k(benchmark::State& state) {
  // A folder of this run's own: two runs at once would otherwise delete each other's data.
  std::string pattern = (fs::temp_directory_path() / "kg-view-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("cannot make the benchmark's folder");
    return;
  }
  const fs::path folder = fs::path(pattern) / "kg";
  auto db = kg_open(folder.string()).value();
  Vocabulary vocabulary(2000);
  std::mt19937 rng(11);
  for (int i = 0, n = nusk_bench::sized(10000, 100); i < n; ++i) {
    ConversationEntities conv{"conv-" + std::to_string(i),
                              "2024-01-01_conversation.md",
                              "/vault/claude/conv-" + std::to_string(i) + ".md",
                              i % 2 ? "claude" : "grok",
                              {}};
    // One id from the 200 most frequent makes each conversation a node of the view.
    conv.entities.emplace_back("term" + std::to_string(i % 200) + "x", "seed");
    for (int k = 0; k < 7; ++k) {
      const std::string& w = vocabulary.draw(rng);
      conv.entities.emplace_back(w, w);
    }
    (void)kg_put_conversation_entities(db, conv);
  }
  const double before_MB = static_cast<double>(peak_rss_kib()) / 1024.0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto view = kg_top_seeded_view(db, 200).value();
    const double read_s = seconds_since(start);
    const std::string answer = graph_answer_json(view, GRAPH_ANSWER_BYTES);
    const double seconds = seconds_since(start);
    state.counters["view_s"] = seconds;
    state.counters["target_view_s_at_most"] = 2;
    state.counters["locked_read_s"] = read_s;
    state.counters["answer_MB"] = static_cast<double>(answer.size()) / 1e6;
    state.counters["peak_rss_before_MB"] = before_MB;
    state.counters["peak_rss_answer_MB"] = static_cast<double>(peak_rss_kib()) / 1024.0;

    const double answer_peak_MB = static_cast<double>(peak_rss_kib()) / 1024.0;
    // Beside writing as many bytes to a file, and the memory each took beyond what the process
    // held before as a share of what it made.
    const auto report = [&](const std::string& name, const Streamed& streamed) {
      const double megabytes = static_cast<double>(streamed.bytes) / 1e6;
      const double peak_MB = static_cast<double>(peak_rss_kib()) / 1024.0;
      state.counters[name + "_s"] = streamed.seconds;
      state.counters[name + "_MB"] = megabytes;
      state.counters["peak_rss_" + name + "_MB"] = peak_MB;
      state.counters[name + "_vs_write"] =
          streamed.seconds / write_seconds(folder / "bytes.out", streamed.bytes);
      state.counters["target_" + name + "_vs_write_at_most"] = 2;
      state.counters[name + "_peak_growth_vs_output"] =
          std::max(0.0, peak_MB - answer_peak_MB) * 1.048576 / std::max(megabytes, 1e-9);
      state.counters["target_" + name + "_peak_growth_vs_output_at_most"] = 0.25;
    };
    report("whole", stream_whole_view(view, json::Style::compact, false, folder / "whole.json"));
    // The same text made and dropped: the writing's share of the time.
    state.counters["whole_made_only_s"] =
        stream_whole_view(view, json::Style::compact, false, std::nullopt).seconds;
    const Streamed dump =
        stream_whole_view(view, json::Style::indented, true, folder / "dump.json");
    report("dump", dump);
    state.counters["nodes"] = static_cast<double>(view.nodes.size());
    state.counters["edges"] = static_cast<double>(dump.edges);
  }
  fs::remove_all(pattern);
}
BENCHMARK(BM_GraphView10k)->Iterations(1)->Unit(benchmark::kSecond);

// The process's peak resident memory made what it holds now (Linux's clear_refs), then what it
// holds, in MB; and its peak since, in MB.
double reset_peak_mb() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return rss_mib() * 1.048576;
}
double peak_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1000.0;
  }
  return 0;
}

void BM_IndexVaultMemory(benchmark::State& state) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  // A home of this run's own: its vault and graph are made and removed there.
  std::string pattern = (fs::temp_directory_path() / "kg-index-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("cannot make the benchmark's folder");
    return;
  }
  const char* home = std::getenv("HOME");
  const std::string earlier_home = home ? home : "";
  ::setenv("HOME", pattern.c_str(), 1);
  write_vault(count, 1500);
  chat::ChatEnv env;
  env.endpoints = http::Endpoints::all_at("http://127.0.0.1:9");
  for (auto _ : state) {
    const fs::path folder = data_dir().value() / "kg.db";
    KgState kg;
    open_fresh_graph(kg, folder);
    GraphCacheState cache;
    Clock::time_point extracted{};
    const KgEmitter emit = [&](std::string_view, std::string payload) {
      if (payload.find("\"current\":2,") != std::string::npos) extracted = Clock::now();
    };
    const double before = reset_peak_mb();
    const auto start = Clock::now();
    std::expected<std::string, std::string> summary;
    std::thread worker([&] { summary = cmd_kg_index_vault(env, emit, kg, cache, {}, {}, {}); });
    worker.join();
    const double total = seconds_since(start);
    const double growth = peak_mb() - before;
    if (!summary) {
      state.SkipWithError(summary.error().c_str());
      return;
    }
    // The earlier reading: the whole vault loaded, then every keyword extracted at once.
    const double whole_before = reset_peak_mb();
    const auto whole_start = Clock::now();
    std::size_t whole_count = 0;
    std::thread whole([&] {
      auto documents = load_vault_conversations().value();
      whole_count = extract_keywords(keyword_documents(documents)).size();
    });
    whole.join();
    const double whole_s = seconds_since(whole_start);
    const double whole_growth = peak_mb() - whole_before;
    state.counters["conversations"] = static_cast<double>(whole_count);
    state.counters["index_s"] = total;
    state.counters["read_extract_s"] = std::chrono::duration<double>(extracted - start).count();
    state.counters["peak_growth_mb"] = growth;
    state.counters["target_peak_growth_mb_at_most"] = 150;
    state.counters["whole_read_s"] = whole_s;
    state.counters["whole_read_peak_growth_mb"] = whole_growth;
    std::printf(
        "\nIndex vault, %zu conversations: %.2f s (%.2f ms each), reading and extraction %.2f s, "
        "peak memory growth %.1f MB (target at most 150); the whole vault read at once as before: "
        "%.2f s, peak growth %.1f MB\n",
        whole_count, total, total * 1e3 / static_cast<double>(std::max<std::size_t>(count, 1)),
        std::chrono::duration<double>(extracted - start).count(), growth, whole_s, whole_growth);
  }
  ::setenv("HOME", earlier_home.c_str(), 1);
  fs::remove_all(pattern);
}
BENCHMARK(BM_IndexVaultMemory)
    ->Arg(nusk_bench::sized(10000, 40))
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace nusk
