// Ingest over loopback against the store's own cost for the same work. Conversations of
// realistic size (20 to 200 messages of a few sentences each) are posted by 1 and by 8 clients
// at once; every post is timed and the p50 and p99 latencies are reported ("p50_ms", "p99_ms")
// beside those of the store doing conversations of the same sizes alone ("store_p50_ms",
// "store_p99_ms", "vs_store" the ratio of the p50s). The two phases alternate in short rounds
// on one index, so both write into an index of about the same size. With 8 clients the posts
// wait for each other at the token lock, which lets ingests through one at a time, so their
// latency includes that wait. A large conversation of 2,000 messages with 20 images is measured
// the same way.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/check_size.hpp"
#include "common/home.hpp"
#include "common/uuid.hpp"
#include "config/data_dirs.hpp"
#include "db/conversation_store.hpp"
#include "db/index_db.hpp"
#include "records/ingest.hpp"
#include "server/server.hpp"
#include "vault/images.hpp"
#include "vault/save.hpp"

namespace {

using namespace nusk;

constexpr const char* TOKEN = "bench-token";

// A fresh home folder with the data folder and the index, for the life of the benchmark run.
struct Home {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("nusk-server-bench-" + uuid_v4());
  ScopedHomeProvider provider{[d = dir] { return std::optional<std::filesystem::path>(d); }};
  std::shared_ptr<IndexDb> db;
  Home() {
    std::filesystem::create_directories(dir);
    if (!ensure_data_dirs()) std::abort();
    db = open_index_db().value();
  }
  ~Home() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::string conversation(std::size_t serial, int messages, int images) {
  std::string body = R"({"conversation_id":"conv-)" + std::to_string(serial) +
                     R"(","platform":"chatgpt","title":"Bench )" + std::to_string(serial) +
                     R"(","created_at":"2024-03-01T10:00:00Z","messages":[)";
  for (int i = 0; i < messages; ++i) {
    body += i ? "," : "";
    body += R"({"role":")";
    body += i % 2 ? "assistant" : "user";
    body += R"(","content":"Message )" + std::to_string(i) +
            R"( about the trip, the budget and the hotels we looked at. We compared the train )"
            R"(and the night bus, the rooms near the old town and the ones by the river, and )"
            R"(what each would cost for four nights in May."})";
  }
  body += "]";
  if (images) {
    body += R"(,"images":[)";
    const std::string data(40000, 'A');  // about 30 KB decoded
    for (int i = 0; i < images; ++i) {
      body += i ? "," : "";
      body += R"({"filename":"img-)" + std::to_string(serial) + "-" + std::to_string(i) +
              R"(.png","base64_data":")" + data + R"(","content_type":"image/png"})";
    }
    body += "]";
  }
  return body + "}";
}

std::size_t next_serial() {
  static std::size_t serial = 0;
  return ++serial;
}

// The server on a free loopback port, for the life of one benchmark.
class Server {
 public:
  explicit Server(std::shared_ptr<IndexDb> db) {
    auto state = std::make_shared<server::ServerState>();
    state->db = std::move(db);
    state->token = std::make_shared<Guarded<std::string>>(std::string(TOKEN));
    state->emit = [](std::string_view, std::string) {};
    std::promise<std::uint16_t> bound;
    server::ServeOptions options;
    options.port = 0;
    options.stop = stop_.get_token();
    options.on_listening = [&bound](std::uint16_t port) { bound.set_value(port); };
    auto port = bound.get_future();
    thread_ = std::thread([state, options] { (void)server::run_ingest_server(state, options); });
    url_ = "http://127.0.0.1:" + std::to_string(port.get()) + "/api/ingest";
  }
  ~Server() {
    stop_.request_stop();
    thread_.join();
  }
  const std::string& url() const { return url_; }

 private:
  std::stop_source stop_;
  std::thread thread_;
  std::string url_;
};

// One client: a kept-alive connection that posts bodies one after another.
class Client {
 public:
  explicit Client(const std::string& url) : curl_(curl_easy_init()) {
    headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, (std::string("Authorization: Bearer ") + TOKEN).c_str());
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(
        curl_, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  }
  ~Client() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // False unless answered 200.
  bool post(const std::string& body) {
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    long status = 0;
    if (curl_easy_perform(curl_) != CURLE_OK) return false;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return status == 200;
  }

 private:
  CURL* curl_;
  curl_slist* headers_ = nullptr;
};

// The store's own work for one body, as the ingest route does it after its checks.
bool store_only(IndexDb& db, const std::string& body) {
  auto payload = read_ingest_payload(body);
  if (!payload) return false;
  (void)save_ingest_images(*payload, std::nullopt);
  return save_conversation(db, *payload, std::nullopt).has_value();
}

using Millis = std::chrono::duration<double, std::milli>;

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[at];
}

// `clients` bodies lists of `per_client` conversations each, 20 to 200 messages (or exactly
// `messages` when given), the same sizes on every run.
std::vector<std::vector<std::string>> make_bodies(int clients, int per_client, int messages,
                                                  int images) {
  std::mt19937 sizes(7);
  std::uniform_int_distribution<int> realistic(20, 200);
  std::vector<std::vector<std::string>> bodies(static_cast<std::size_t>(clients));
  for (auto& list : bodies) {
    for (int i = 0; i < per_client; ++i) {
      list.push_back(conversation(next_serial(), messages ? messages : realistic(sizes), images));
    }
  }
  return bodies;
}

// Rounds of `round` posts from every client, each client on a thread of its own, timing each
// post; after each round the store alone stores the same number of fresh conversations of the
// same sizes. Reports both latency distributions.
void run(benchmark::State& state, int clients, int per_client, int messages, int images,
         int round) {
  Home home;
  Server server(home.db);
  std::vector<double> over_http, alone;
  for (auto _ : state) {
    state.PauseTiming();
    auto bodies = make_bodies(clients, per_client, messages, images);
    auto store_bodies = make_bodies(clients, per_client, messages, images);
    std::vector<std::unique_ptr<Client>> connections;
    for (int c = 0; c < clients; ++c) connections.push_back(std::make_unique<Client>(server.url()));
    std::atomic<bool> failed = false;
    for (int first = 0; first < per_client; first += round) {
      const int last = std::min(per_client, first + round);
      std::vector<std::vector<double>> timings(static_cast<std::size_t>(clients));
      state.ResumeTiming();
      std::vector<std::thread> threads;
      for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
          const auto& list = bodies[static_cast<std::size_t>(c)];
          for (int i = first; i < last; ++i) {
            const auto start = std::chrono::steady_clock::now();
            if (!connections[static_cast<std::size_t>(c)]->post(list[static_cast<std::size_t>(i)]))
              failed = true;
            timings[static_cast<std::size_t>(c)].push_back(
                Millis(std::chrono::steady_clock::now() - start).count());
          }
        });
      }
      for (auto& t : threads) t.join();
      state.PauseTiming();
      if (failed) {
        state.SkipWithError("ingest failed");
        return;
      }
      for (const auto& list : timings) over_http.insert(over_http.end(), list.begin(), list.end());
      for (const auto& list : store_bodies) {
        for (int i = first; i < last; ++i) {
          const auto start = std::chrono::steady_clock::now();
          if (!store_only(*home.db, list[static_cast<std::size_t>(i)])) {
            state.SkipWithError("store failed");
            return;
          }
          alone.push_back(Millis(std::chrono::steady_clock::now() - start).count());
        }
      }
    }
    state.ResumeTiming();
  }
  state.counters["p50_ms"] = percentile(over_http, 0.50);
  state.counters["p99_ms"] = percentile(over_http, 0.99);
  state.counters["store_p50_ms"] = percentile(alone, 0.50);
  state.counters["store_p99_ms"] = percentile(alone, 0.99);
  const double store_p50 = percentile(alone, 0.50);
  state.counters["vs_store"] = store_p50 > 0 ? percentile(over_http, 0.50) / store_p50 : 0;
  state.counters["conversations_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * clients * per_client, benchmark::Counter::kIsRate);
}

void BM_RealisticOneClient(benchmark::State& s) { run(s, 1, nusk_bench::sized(200, 10), 0, 0, 10); }
void BM_RealisticEightClients(benchmark::State& s) { run(s, 8, nusk_bench::sized(25, 2), 0, 0, 2); }
void BM_Large(benchmark::State& s) { run(s, 1, nusk_bench::sized(5, 1), 2000, 20, 1); }

BENCHMARK(BM_RealisticOneClient)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_RealisticEightClients)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Large)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
