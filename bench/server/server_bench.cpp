// Ingest over loopback against the store's own cost for the same work: 500 small conversations
// and one conversation of 2,000 messages with 20 images. The ratio of the two shows what the
// server (HTTP, routing, body reading, JSON parsing, token check) adds.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <filesystem>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "common/home.hpp"
#include "common/uuid.hpp"
#include "config/data_dirs.hpp"
#include "db/conversation_store.hpp"
#include "db/index_db.hpp"
#include "records/ingest.hpp"
#include "server/server.hpp"
#include "vault/images.hpp"
#include "vault/markdown_writer.hpp"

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
            R"( about the trip, the budget and the hotels we looked at."})";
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
    curl_ = curl_easy_init();
    headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, (std::string("Authorization: Bearer ") + TOKEN).c_str());
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(
        curl_, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  }
  ~Server() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
    stop_.request_stop();
    thread_.join();
  }
  // Posts one body over the kept-alive connection; false unless answered 200.
  bool post(const std::string& body) {
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    long status = 0;
    if (curl_easy_perform(curl_) != CURLE_OK) return false;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return status == 200;
  }

 private:
  std::stop_source stop_;
  std::thread thread_;
  std::string url_;
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
};

// The store's own work for one body, as the ingest route does it after its checks.
bool store_only(IndexDb& db, const std::string& body) {
  auto payload = read_ingest_payload(body);
  if (!payload) return false;
  (void)save_ingest_images(*payload, std::nullopt);
  auto written = write_conversation_markdown(*payload, std::nullopt);
  if (!written) return false;
  return written->skipped ||
         index_conversation(db, *payload, written->file_path, written->content_hash).has_value();
}

template <bool OverHttp>
void run(benchmark::State& state, int conversations, int messages, int images) {
  Home home;
  std::unique_ptr<Server> server;
  if constexpr (OverHttp) server = std::make_unique<Server>(home.db);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> bodies;
    for (int i = 0; i < conversations; ++i)
      bodies.push_back(conversation(next_serial(), messages, images));
    state.ResumeTiming();
    for (const auto& body : bodies) {
      const bool ok = OverHttp ? server->post(body) : store_only(*home.db, body);
      if (!ok) {
        state.SkipWithError("ingest failed");
        return;
      }
    }
  }
  state.counters["conversations_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * conversations, benchmark::Counter::kIsRate);
}

void BM_SmallOverLoopback(benchmark::State& s) { run<true>(s, 500, 6, 0); }
void BM_SmallStoreOnly(benchmark::State& s) { run<false>(s, 500, 6, 0); }
void BM_LargeOverLoopback(benchmark::State& s) { run<true>(s, 1, 2000, 20); }
void BM_LargeStoreOnly(benchmark::State& s) { run<false>(s, 1, 2000, 20); }

BENCHMARK(BM_SmallOverLoopback)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SmallStoreOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_LargeOverLoopback)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_LargeStoreOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
