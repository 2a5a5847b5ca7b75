// The real server on loopback, driven by a real HTTP client (libcurl): each route's answers and
// headers, the refusals in their order, the ingest road into vault and index, and the sync gate.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "config/data_dirs.hpp"
#include "config/paths.hpp"
#include "config/settings.hpp"
#include "config/test_home.hpp"
#include "db/conversation_store.hpp"
#include "db/index_db.hpp"
#include "path_swapper.hpp"
#include "records/agent.hpp"
#include "records/conversation.hpp"
#include "records/stored.hpp"
#include "server/peer_owner.hpp"
#include "server/server.hpp"
#include "state/sync_state.hpp"

namespace nusk::server {
namespace {

// Headers sit in a map keyed by lower-case name. operator[] on a missing header inserts an empty
// value, so a test that needs to know about absence must call has() before it reads that key.
struct Reply {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool has(const std::string& name) const { return headers.count(name) != 0; }
};

// libcurl calls this as often as data arrives, so it appends. Returning a smaller count than it
// was handed would make curl abort the transfer with a write error.
size_t collect_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// curl passes one whole header line per call. The status line and the closing blank line hold no
// colon and are dropped. "Content-Type: text/plain" is stored as "content-type" with "text/plain";
// a repeated header keeps its last value.
size_t collect_header(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    auto value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    value.erase(value.find_last_not_of("\r\n") + 1);
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * n;
}

// Performs one request on a fresh handle, so no connection is reused between calls. A transfer
// failure is recorded with EXPECT, which lets the clean-up below run and returns a Reply with what
// has arrived.
Reply http(const std::string& method, const std::string& url,
           const std::vector<std::string>& headers,
           const std::optional<std::string>& body = std::nullopt) {
  Reply reply;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // curl does not copy POSTFIELDS, so `body` must outlive the perform call. The size is set
  // explicitly so that a body may hold any byte. Unless the caller's list names a Content-Type,
  // curl sends its form default, application/x-www-form-urlencoded.
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  const auto rc = curl_easy_perform(curl);
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc) << " " << method << " " << url;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

// One client connection spoken in raw HTTP, for what curl will not send (no Content-Length,
// hand-made chunks, pipelining, HTTP/1.0) and for answers read one by one on a kept-alive
// connection. The receive timeout only keeps a broken server from hanging the test.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval guard{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Expects one send call to take everything, which suits the short requests used here.
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would kill the test program.
  void send(const std::string& bytes) {
    EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  // The next answer: status line and headers, then a body of its Content-Length. Empty when
  // the server closed the connection first.
  std::string answer() {
    std::size_t end;
    // Bytes that arrived behind an earlier answer are still in pending_, so a pipelined answer may
    // be found here without another recv.
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return "";
    }
    end += 4;
    std::size_t length = 0;
    const auto head = pending_.substr(0, end);
    // An answer without this header counts as having no body. The 16 skipped characters are the
    // length of "Content-Length: ", and stoul stops at the carriage return.
    if (const auto at = head.find("Content-Length: "); at != std::string::npos) {
      length = std::stoul(head.substr(at + 16));
    }
    while (pending_.size() < end + length) {
      if (!fill()) break;
    }
    auto out = pending_.substr(0, end + length);
    pending_.erase(0, end + length);
    return out;
  }

  // True when the server has closed the connection (nothing more arrives).
  bool closed() { return pending_.empty() && !fill(); }

  int fd() const { return fd_; }

 private:
  // Returns false for an orderly close, for a reset and for the ten-second receive timeout alike.
  // closed() therefore also turns true after a long silence, and a test that must tell the two
  // apart has to measure the time.
  bool fill() {
    char chunk[4096];
    const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  std::string pending_;
};

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find('\r')); }
std::string body_of(const std::string& answer) {
  const auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// A graph that keeps its projects in memory.
class FakeGraph final : public ProjectGraph {
 public:
  // Counts the links at the time of the call on a copy, so the stored projects keep their own
  // count and a test may push links directly. No lock is needed: the project routes call the graph
  // under the token lock, and tests touch it between requests.
  std::expected<std::vector<ProjectSummary>, std::string> list_projects() override {
    if (fail) return std::unexpected(std::string("DrelmDB query error: broken"));
    auto out = projects;
    for (auto& p : out) {
      p.conversation_count = static_cast<std::int64_t>(
          std::count_if(links.begin(), links.end(), [&](const auto& l) { return l[0] == p.id; }));
    }
    return out;
  }
  std::expected<void, std::string> put_project(const std::string& id, const std::string& name,
                                               const std::string& description) override {
    projects.push_back({id, name, description, 0});
    return {};
  }
  std::expected<void, std::string> link_project_conversation(const std::string& project_id,
                                                             const std::string& conversation_id,
                                                             const std::string& phase,
                                                             std::int64_t) override {
    links.push_back({project_id, conversation_id, phase});
    return {};
  }
  bool fail = false;
  std::vector<ProjectSummary> projects;
  std::vector<std::array<std::string, 3>> links;
};

constexpr const char* TOKEN = "6f1c8e9a-0b7d-4c33-9a52-1f0e2d3c4b5a";
const std::string AUTH = std::string("Authorization: Bearer ") + TOKEN;
const std::string JSON = "Content-Type: application/json";

// Runs the real server on a thread of its own against a temporary home, index and in-memory graph.
// token_, graph_ and db_ are the same objects the server holds, so a test changes them to change
// what the server sees. Events come from server threads and pass through events_mutex_. Each
// start() ends the previous server before it launches the next.
class ServerTest : public testing::TempHome {
 protected:
  void SetUp() override {
    // sync_state is global to the process; without the reset, counts and contact times from an
    // earlier test would leak into this one.
    sync_state::reset_for_tests();
    ASSERT_TRUE(ensure_data_dirs());
    auto db = open_index_db();
    ASSERT_TRUE(db) << db.error();
    db_ = *db;
    token_ = std::make_shared<Guarded<std::string>>(std::string(TOKEN));
    graph_ = std::make_shared<FakeGraph>();
    start(graph_, {});
  }

  void start(std::shared_ptr<ProjectGraph> kg, OverlayChat chat, ServeOptions options = {}) {
    stop();
    auto state = std::make_shared<ServerState>();
    // Called from server threads and captures the fixture, so the server must be stopped before
    // the fixture is destroyed; TearDown sees to that.
    state->emit = [this](std::string_view event, std::string payload) {
      std::lock_guard lock(events_mutex_);
      events_.emplace_back(event, std::move(payload));
    };
    state->db = db_;
    state->token = token_;
    state->kg = std::move(kg);
    state->chat = std::move(chat);
    // Carries the port from the server thread to the test. It is shared because the callback and
    // the thread both hold it, and std::function needs a callable that can be copied, which one
    // holding a bare promise is not.
    auto bound = std::make_shared<std::promise<std::uint16_t>>();
    // A stop source cannot be rearmed once a stop was requested, so each server gets a new one.
    stop_ = std::stop_source();
    // The default port becomes 0, a free one, so tests do not meet a running application or each
    // other; an explicit port is kept.
    options.port = options.port == PORT ? 0 : options.port;
    options.stop = stop_.get_token();
    options.on_listening = [bound](std::uint16_t port) { bound->set_value(port); };
    auto port = bound->get_future();
    thread_ = std::thread([state, options, bound] {
      const auto served = run_ingest_server(state, options);
      EXPECT_TRUE(served) << served.error();
      if (!served) bound->set_value(0);  // never listened: port 0 tells the test
    });
    // Blocks until the server listens or has failed, so a request sent right after start() finds a
    // listening socket.
    port_ = port.get();
  }

  void stop() {
    // The joinable test makes a second call harmless, and covers a SetUp that gave up before
    // start(): gtest runs TearDown even then.
    if (thread_.joinable()) {
      stop_.request_stop();
      thread_.join();
    }
  }

  void TearDown() override { stop(); }

  std::string host_line() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  Reply get(const std::string& path, std::vector<std::string> headers = {}) {
    return http("GET", url(path), headers);
  }
  // A given list replaces the default headers rather than adding to them, so a case that wants the
  // token or the content type must name it again.
  Reply post(const std::string& path, const std::string& body,
             std::vector<std::string> headers = {AUTH, JSON}) {
    return http("POST", url(path), headers, body);
  }

  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }

  // `text` is pasted into the JSON unescaped, once in the markdown and once in the messages, so it
  // must hold no quote, backslash or control character. Title and date are fixed: conversations
  // differ by id and text only, and share one base file name.
  static std::string conversation(const std::string& id, const std::string& text) {
    return R"({"conversation_id":")" + id +
           R"(","platform":"claude","title":"Trip plan","created_at":"2024-01-15T10:00:00Z",)"
           R"("markdown":"# Trip plan\n\n### You\n\n)" +
           text +
           R"(\n\n### Assistant\n\nSure.\n",)"
           R"("messages":[{"role":"user","content":")" +
           text + R"("},{"role":"assistant","content":"Sure."}]})";
  }

  std::shared_ptr<IndexDb> db_;
  std::shared_ptr<Guarded<std::string>> token_;
  std::shared_ptr<FakeGraph> graph_;
  std::stop_source stop_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

TEST_F(ServerTest, PingAndRouting) {
  auto ping = get("/api/ping");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, R"({"app":"nusk","status":"ok","version":"1.0.1"})");
  EXPECT_EQ(ping.headers["content-type"], "application/json");
  EXPECT_EQ(ping.headers["access-control-allow-origin"], "*");
  EXPECT_EQ(sync_state::EXTENSION_LAST_SEEN_MS.load(), 0u);  // a ping is not contact

  auto trailing = get("/api/ping/");
  EXPECT_EQ(trailing.status, 404);
  EXPECT_EQ(trailing.body, "");
  EXPECT_EQ(trailing.headers["access-control-allow-origin"], "*");
  EXPECT_EQ(get("/api/ingest").status, 405);

  // A preflight is answered by the CORS layer; the route does not run (no contact recorded).
  auto preflight = http("OPTIONS", url("/api/extension_ping"),
                        {"Origin: https://chatgpt.com", "Access-Control-Request-Method: POST"});
  EXPECT_EQ(preflight.status, 200);
  for (const char* h : {"access-control-allow-origin", "access-control-allow-methods",
                        "access-control-allow-headers"}) {
    EXPECT_EQ(preflight.headers[h], "*") << h;
  }
  EXPECT_EQ(sync_state::EXTENSION_LAST_SEEN_MS.load(), 0u);

  // A page reached through DNS rebinding names its own host.
  auto rebound = get("/connect", {"Host: evil.example:" + std::to_string(port_)});
  EXPECT_EQ(rebound.status, 403);
  EXPECT_EQ(rebound.body.find(TOKEN), std::string::npos);
  EXPECT_EQ(get("/api/ping", {"Host: localhost:" + std::to_string(port_)}).status, 200);

  // The IPv6 listener serves the same routes, where the machine has IPv6 loopback.
  CURL* curl = curl_easy_init();
  // Uses curl directly because http() would record a failed connection as a test failure, and a
  // machine without IPv6 loopback has to pass.
  const auto v6 = "http://[::1]:" + std::to_string(port_) + "/api/ping";
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, v6.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(curl) != CURLE_COULDNT_CONNECT) {
    EXPECT_EQ(body, ping.body);
  }
  curl_easy_cleanup(curl);
}

TEST_F(ServerTest, IngestRefusalsInOrder) {
  const auto body = conversation("c1", "Hello");
  std::string many_messages;
  // Each repeat is one "### You" heading in the markdown, so 20001 of them are one more than the
  // limit. The messages array stays empty, so the count has to come from the markdown. The doubled
  // backslashes leave JSON newline escapes in the text.
  for (int i = 0; i < 20001; ++i) many_messages += "### You\\n\\nsalut 你好 🎉\\n\\n";
  const std::string too_many =
      R"({"conversation_id":"many","platform":"claude","title":"Many","markdown":")" +
      many_messages + R"(","messages":[]})";
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::string body;
    long status;
    std::string text;
  };
  // Where a case breaks two rules, the earlier check must win: content type, then token, then
  // body. Columns count from 1: {"title": has 9 characters and ends at column 9, the object
  // without a title closes at column 43, the 5 given as a title stands at column 52, and after a
  // body of n bytes and a space the x stands at n + 2.
  const Case cases[] = {
      {"no content type beats a wrong token",
       {"Authorization: Bearer nope"},
       body,
       415,
       "Expected request with `Content-Type: application/json`"},
      {"text/plain",
       {AUTH, "Content-Type: text/plain"},
       body,
       415,
       "Expected request with `Content-Type: application/json`"},
      {"a wrong token beats a malformed body, which is never read",
       {"Authorization: Bearer nope", JSON},
       "{\"title\":",
       401,
       "Invalid or missing auth token"},
      {"malformed",
       {AUTH, JSON},
       "{\"title\":",
       400,
       "Failed to parse the request body as JSON: title: EOF while parsing a value at line 1 "
       "column 9"},
      {"empty body",
       {AUTH, JSON},
       "",
       400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {"wrong shape",
       {AUTH, JSON},
       R"({"conversation_id":"c","platform":"claude","title":5,"messages":[]})",
       422,
       "Failed to deserialize the JSON body into the target type: title: invalid type: integer "
       "`5`, expected a string at line 1 column 52"},
      {"missing field",
       {AUTH, JSON},
       R"({"conversation_id":"c","platform":"claude"})",
       422,
       "Failed to deserialize the JSON body into the target type: missing field `title` at line 1 "
       "column 43"},
      {"missing header", {JSON}, body, 401, "Invalid or missing auth token"},
      {"wrong token",
       {"Authorization: Bearer nope", JSON},
       body,
       401,
       "Invalid or missing auth token"},
      {"lower-case bearer",
       {std::string("Authorization: bearer ") + TOKEN, JSON},
       body,
       401,
       "Invalid or missing auth token"},
      {"two spaces",
       {std::string("Authorization: Bearer  ") + TOKEN, JSON},
       body,
       401,
       "Invalid or missing auth token"},
      {"relative target",
       {AUTH, JSON, "X-Nusk-Target-Dir: some/where"},
       body,
       400,
       "Sync target must be an absolute path: some/where"},
      {"a record followed by other text",
       {AUTH, JSON},
       body + " xyz",
       400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column " +
           std::to_string(body.size() + 2)},
      {"a target in the vault",
       {AUTH, JSON, "X-Nusk-Target-Dir: " + (data() / "vault").string()},
       body,
       400,
       "Sync target must not lie inside Nusk's data folder: " + (data() / "vault").string()},
      {"more messages than a conversation may hold",
       {AUTH, JSON},
       too_many,
       413,
       "Too many messages: the conversation holds 20001 messages, more than 20000 (split it "
       "into smaller files to keep it)"},
  };
  for (const auto& c : cases) {
    auto reply = post("/api/ingest", c.body, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.text) << c.name;
    EXPECT_EQ(reply.headers["content-type"], "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(reply.headers["access-control-allow-origin"], "*") << c.name;
  }
  // No refusal may leave a trace: no event was sent, and the platform's vault folder holds nothing
  // but its assets folder.
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(tree(data() / "vault" / "claude") == std::set<std::string>{"assets"});
}

TEST_F(ServerTest, BodyLimitIsReadBeforeTheBody) {
  // Exactly the limit is read; one byte more is 413.
  std::string body = conversation("big", "x");
  // JSON allows white space after the value, so padding with spaces brings the body to exactly
  // 52428800 bytes and leaves it parseable.
  body.resize(BODY_LIMIT, ' ');
  auto at_limit = post("/api/ingest", body);
  EXPECT_EQ(at_limit.status, 200) << at_limit.body;
  body.push_back(' ');
  auto over = post("/api/ingest", body, {AUTH, JSON});
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
  // The same through chunked transfer, where the length is only known while reading.
  auto chunked = post("/api/projects", body, {AUTH, JSON, "Transfer-Encoding: chunked"});
  // The explicit header makes curl send the same bytes in chunks with no Content-Length. They go
  // to another route, which shows that the limit does not belong to ingest alone.
  EXPECT_EQ(chunked.status, 413);
  // A route that reads no body is not limited.
  EXPECT_EQ(post("/api/extension_ping", body, {AUTH}).status, 200);
}

TEST_F(ServerTest, SmallBodiesInEveryHttpForm) {
  // Every way a client may frame a small body is read as that body, also on a connection that
  // served other requests before: never a body-limit refusal.
  const auto host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  // `framing` holds whole header lines or nothing, and the body is appended as given, so a case
  // can declare one length and send another.
  const auto ingest = [&](const std::string& version, const std::string& framing,
                          const std::string& body, const std::string& auth = AUTH) {
    return "POST /api/ingest HTTP/" + version + "\r\n" + host + auth +
           "\r\nContent-Type: application/json\r\n" + framing + "\r\n" + body;
  };
  const auto sized = [](const std::string& body) {
    return "Content-Length: " + std::to_string(body.size()) + "\r\n";
  };
  // Sends the body in two chunks, the first of 10 bytes. std::hex stays in force on the stream, so
  // both sizes print in hex: a body of 300 bytes gives "a" and then "122" for the other 290. The
  // body must be longer than 10 bytes, as a second chunk of size 0 would end the message.
  const auto chunked = [](const std::string& body) {
    std::ostringstream out;
    out << std::hex << 10 << "\r\n"
        << body.substr(0, 10) << "\r\n"
        << body.size() - 10 << "\r\n"
        << body.substr(10) << "\r\n0\r\n\r\n";
    return out.str();
  };
  const auto a = conversation("k1", "first"), b = conversation("k2", "second"),
             c = conversation("k3", "third"), d = conversation("k4", "fourth");
  const std::string eof =
      "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0";
  struct Case {
    std::string name;
    std::string request;
    std::string status;
    std::string body_part;  // a part of the answer's body
  };
  // The order matters. The second sized request repeats the first, so it is skipped. Each later
  // step also checks that the one before it was read to its exact end; leftover bytes would be
  // taken for the start of the next request.
  const Case kept_alive[] = {
      {"sized", ingest("1.1", sized(a), a), "HTTP/1.1 200 OK", R"("skipped":false)"},
      {"sized again", ingest("1.1", sized(a), a), "HTTP/1.1 200 OK", R"("skipped":true)"},
      {"chunked", ingest("1.1", "Transfer-Encoding: chunked\r\n", chunked(b)), "HTTP/1.1 200 OK",
       R"("skipped":false)"},
      {"ping between", "GET /api/ping HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 OK",
       R"("app":"nusk")"},
      {"preflight between",
       "OPTIONS /api/ingest HTTP/1.1\r\n" + host +
           "Origin: https://claude.ai\r\nAccess-Control-Request-Method: POST\r\n\r\n",
       "HTTP/1.1 200 OK", ""},
      {"no length and no body", ingest("1.1", "", ""), "HTTP/1.1 400 Bad Request", eof},
      {"zero length", ingest("1.1", "Content-Length: 0\r\n", ""), "HTTP/1.1 400 Bad Request", eof},
      {"sized after all that", ingest("1.1", sized(c), c), "HTTP/1.1 200 OK", R"("skipped":false)"},
  };
  RawConnection connection(port_);
  for (const auto& step : kept_alive) {
    connection.send(step.request);
    const auto answer = connection.answer();
    EXPECT_EQ(status_line(answer), step.status) << step.name << "\n" << answer;
    EXPECT_NE(body_of(answer).find(step.body_part), std::string::npos) << step.name;
  }

  // Two requests sent in one go are answered in order.
  connection.send(ingest("1.1", sized(d), d) + "GET /api/ping HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_NE(body_of(connection.answer()).find(R"("skipped":false)"), std::string::npos);
  EXPECT_NE(body_of(connection.answer()).find(R"("app":"nusk")"), std::string::npos);

  // A wrong token is answered before the body, which is not read: the connection then closes.
  RawConnection refused(port_);
  // Declares the length of b but sends no body yet, so the 401 can only have been decided from the
  // header.
  refused.send(ingest("1.1", sized(b), "", "Authorization: Bearer x"));
  EXPECT_EQ(status_line(refused.answer()), "HTTP/1.1 401 Unauthorized");
  refused.send(b);
  // Bytes sent to a connection that the server has closed may turn the close into a reset; fill()
  // treats both as the end.
  EXPECT_TRUE(refused.closed());

  // HTTP/1.0 is answered, then the connection closes.
  RawConnection old(port_);
  old.send(ingest("1.0", sized(d), d));
  const auto answer = old.answer();
  EXPECT_EQ(status_line(answer), "HTTP/1.0 200 OK") << answer;
  EXPECT_TRUE(old.closed());
  // a, b, c and d count once each. The repeated a and the HTTP/1.0 copy of d are unchanged and add
  // nothing, and the refused copy of b was not read.
  EXPECT_EQ(sync_state::SYNC_COUNT.load(), 4u);
}

TEST_F(ServerTest, IngestWritesVaultAndIndexAndEmits) {
  auto first = post("/api/ingest", conversation("c1", "Where to?"));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.headers["content-type"], "application/json");
  // The name is the date of created_at followed by the title in lower case with a hyphen for the
  // space.
  const auto file = data() / "vault" / "claude" / "2024-01-15_trip-plan.md";
  EXPECT_EQ(first.body,
            R"({"status":"ok","file_path":")" + file.string() + R"(","skipped":false})");
  EXPECT_NE(slurp(file).find("Where to?"), std::string::npos);
  auto rows = conversations_by_ids(*db_, {"c1"});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].file_path, file.string());
  EXPECT_EQ((*rows)[0].message_count, 2);
  EXPECT_EQ(sync_state::SYNC_COUNT.load(), 1u);
  EXPECT_NE(sync_state::EXTENSION_LAST_SEEN_MS.load(), 0u);

  auto again = post("/api/ingest", conversation("c1", "Where to?"));
  EXPECT_EQ(again.body, R"({"status":"ok","file_path":")" + file.string() + R"(","skipped":true})");
  EXPECT_EQ(sync_state::SYNC_COUNT.load(), 1u);  // unchanged: not counted

  const auto sent = events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "vault_conversation_ingested");
  EXPECT_EQ(sent[0].second, R"({"conversation_id":"c1","platform":"claude","title":"Trip plan",)"
                            R"("file_path":")" +
                                file.string() +
                                R"(","skipped":false,"model":null,"message_count":2,)"
                                R"("created_at":"2024-01-15T10:00:00Z","updated_at":null})");
  EXPECT_NE(sent[1].second.find(R"("skipped":true)"), std::string::npos);
}

// A conversation whose file has a two-byte character across its byte 8192: the next capture of
// it, and another conversation of the same title and date, are both saved. Of the two lead-ins
// one puts the cut inside a character, whatever the length of the file's time of writing.
TEST_F(ServerTest, UpdatesOfALongAccentedConversationAreSaved) {
  bool cut_inside = false;
  for (const std::string day : {"01", "02"}) {
    // The two-byte characters start one byte later on the second day, so their boundaries swap
    // between odd and even offsets and byte 8192 falls inside a character on one of the days. 6000
    // repeats give 12000 bytes, enough to reach well past the cut.
    std::string long_text = day == "01" ? "x" : "xy";
    for (int i = 0; i < 6000; ++i) long_text += "\xC3\xA9";
    const auto body = [&](const std::string& id, bool more) {
      return R"({"conversation_id":")" + id + day +
             R"(","platform":"chatgpt","title":"t","created_at":"2025-03-)" + day +
             R"(T10:00:00Z","messages":[{"role":"user","content":")" + long_text +
             (more ? R"("},{"role":"assistant","content":"more"}]})" : R"("}]})");
    };
    const auto first = post("/api/ingest", body("c", false));
    ASSERT_EQ(first.status, 200) << first.body;
    const auto file = data() / "vault" / "chatgpt" / ("2025-03-" + day + "_t.md");
    const std::string written = slurp(file);
    ASSERT_GT(written.size(), 8192u);
    // A UTF-8 continuation byte has 10 as its top two bits: 0xA9 masked with 0xC0 gives 0x80,
    // while the lead byte 0xC3 gives 0xC0.
    cut_inside = cut_inside || (static_cast<unsigned char>(written[8192]) & 0xC0) == 0x80;
    const auto update = post("/api/ingest", body("c", true));
    EXPECT_EQ(update.status, 200) << update.body;
    EXPECT_NE(update.body.find(file.string()), std::string::npos) << update.body;
    const auto twin = post("/api/ingest", body("d", false));
    EXPECT_EQ(twin.status, 200) << twin.body;
    EXPECT_NE(twin.body.find("2025-03-" + day + "_t_2.md"), std::string::npos) << twin.body;
    EXPECT_EQ(conversations_by_ids(*db_, {"c" + day})->at(0).message_count, 2);
  }
  EXPECT_TRUE(cut_inside);
}

TEST_F(ServerTest, IngestSavesImagesAndHonoursTheTarget) {
  const auto target = home() / "elsewhere";
  std::filesystem::create_directories(target);
  const std::string body =
      R"({"conversation_id":"c9","platform":"claude","title":"Pics","messages":[],)"
      R"("images":[{"filename":"p.png","base64_data":"aGVsbG8=","content_type":"image/png"}]})";
  auto reply = post("/api/ingest", body, {AUTH, JSON, "X-Nusk-Target-Dir: " + target.string()});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(reply.body.find(R"("file_path":")" + (target / "claude").string() + "/"),
            std::string::npos);
  EXPECT_EQ(slurp(target / "claude" / "assets" / "p.png"), "hello");
}

TEST_F(ServerTest, SyncGateAndExtensionPing) {
  sync_state::request_sync(2);
  // A refused ping must neither count as contact nor use up the pending request; the next ping
  // with the right token still gets sync_requested true.
  auto ping = post("/api/extension_ping", "", {"Authorization: Bearer nope"});
  EXPECT_EQ(ping.status, 401);
  EXPECT_EQ(sync_state::EXTENSION_LAST_SEEN_MS.load(), 0u);
  ping = post("/api/extension_ping", "", {AUTH});
  EXPECT_EQ(ping.body, R"({"restricted_mode":false,"status":"ok","sync_requested":true})");
  EXPECT_EQ(ping.headers["access-control-allow-origin"], "*");
  ping = post("/api/extension_ping", "", {AUTH});
  EXPECT_EQ(ping.body, R"({"restricted_mode":false,"status":"ok","sync_requested":false})");

  EXPECT_EQ(post("/api/ingest", conversation("a", "one")).status, 200);
  EXPECT_EQ(post("/api/ingest", conversation("b", "two")).status, 200);
  // Cleared so that a non-zero value afterwards can only come from the refused third post.
  sync_state::EXTENSION_LAST_SEEN_MS.store(0);
  auto third = post("/api/ingest", conversation("c", "three"));
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(third.body, "Sync limit reached or sync stopped");
  EXPECT_NE(sync_state::EXTENSION_LAST_SEEN_MS.load(), 0u);  // a refused post is contact

  sync_state::request_sync(0);
  EXPECT_EQ(post("/api/ingest", conversation("c", "three")).status, 200);
  sync_state::stop_sync();
  EXPECT_EQ(post("/api/ingest", conversation("d", "four")).status, 429);
  EXPECT_EQ(post("/api/extension_ping", "", {AUTH}).status, 200);

  // Nothing is restarted here: the ping handler loads the settings anew each time, so the change
  // shows in the very next answer.
  ASSERT_TRUE(update_config([](AppConfig& c) { c.privacy_mode = "restricted"; }));
  ping = post("/api/extension_ping", "", {AUTH});
  EXPECT_EQ(ping.body, R"({"restricted_mode":true,"status":"ok","sync_requested":false})");
}

TEST_F(ServerTest, TokenRefreshCountsAtOnce) {
  EXPECT_EQ(post("/api/extension_ping", "", {AUTH}).status, 200);
  // Changes the cell that the server shares, not a copy, so the old token fails from the next
  // request on.
  ASSERT_TRUE(token_->with([](std::string& t) { t = "fresh"; }));
  EXPECT_EQ(post("/api/extension_ping", "", {AUTH}).status, 401);
  EXPECT_EQ(post("/api/extension_ping", "", {"Authorization: Bearer fresh"}).status, 200);
  // An empty cell must not make an empty credential valid, although the two texts would compare
  // equal.
  ASSERT_TRUE(token_->with([](std::string& t) { t.clear(); }));
  EXPECT_EQ(post("/api/extension_ping", "", {"Authorization: Bearer "}).status, 401);
}

TEST_F(ServerTest, Assets) {
  const auto assets = data() / "vault" / "claude" / "assets";
  put(assets / "a.png", std::string("\x89PNG\0\x01", 6));
  put(assets / "b.jpeg", "j");
  put(assets / "c.PNG", "c");
  put(assets / "noext", "n");
  put(home() / "secret.png", "secret");
  std::filesystem::create_symlink(home() / "secret.png", assets / "link.png");
  // A hard link to the token and one to a file outside, a FIFO and a link to a kernel file:
  // none is served.
  put(*token_path(), TOKEN);
  // A hard link has no target to resolve: its path lies truly inside the folder, so a check of the
  // path alone would let it through.
  std::filesystem::create_hard_link(*token_path(), assets / "token.png");
  std::filesystem::create_hard_link(home() / "secret.png", assets / "hard.png");
  // Opening a FIFO for reading normally blocks until a writer comes, so a server that opened it
  // like a plain file would hang here.
  ASSERT_EQ(::mkfifo((assets / "fifo.png").c_str(), 0600), 0);
  std::filesystem::create_symlink("/proc/self/pagemap", assets / "pagemap.png");
  // A platform folder and an assets folder that are links out of the vault: what lies behind
  // them is not served.
  put(home() / "notes.txt", "the user's notes");
  // The linked platform folder leads to home()/assets, and the linked assets folder to home()
  // itself. A notes.txt is put in both places, so a refusal cannot be explained by a missing file.
  std::filesystem::create_directory_symlink(home(), data() / "vault" / "linked");
  std::filesystem::create_directories(data() / "vault" / "sidebar");
  std::filesystem::create_directory_symlink(home(), data() / "vault" / "sidebar" / "assets");
  std::filesystem::create_directories(home() / "assets");
  put(home() / "assets" / "notes.txt", "the user's notes");
  struct Case {
    std::string path;
    long status;
    std::string type;  // content-type on success, body on failure
  };
  // An encoded slash stays within its segment, because the path is split before it is decoded; the
  // handler then sees "../claude" as the platform and refuses it. Extensions are matched by exact
  // case, so c.PNG gets the general type. A symbolic link out of the folder is an invalid path,
  // while hard links and the FIFO are answered like missing files.
  const Case cases[] = {
      {"/api/assets/claude/a.png", 200, "image/png"},
      {"/api/assets/claude/b.jpeg", 200, "image/jpeg"},
      {"/api/assets/claude/c.PNG", 200, "application/octet-stream"},
      {"/api/assets/claude/noext", 200, "application/octet-stream"},
      {"/api/assets/ChatGPT/a.png", 404, "File not found"},  // names are case-sensitive
      {"/api/assets/..%2Fclaude/a.png", 400, "Invalid platform"},
      {"/api/assets/%2E%2E/a.png", 400, "Invalid platform"},
      {"/api/assets/a:b/a.png", 400, "Invalid platform"},
      {"/api/assets/claude%00/a.png", 400, "Invalid platform"},
      {"/api/assets/claude/..%2Fx.png", 400, "Invalid filename"},
      {"/api/assets/claude/a%2Fb.png", 400, "Invalid filename"},
      {"/api/assets/claude/a..b.png", 400, "Invalid filename"},
      {"/api/assets/claude/missing.png", 404, "File not found"},
      {"/api/assets/kimi/a.png", 404, "File not found"},
      {"/api/assets/claude/link.png", 400, "Invalid path"},
      {"/api/assets/claude/token.png", 404, "File not found"},
      {"/api/assets/claude/hard.png", 404, "File not found"},
      {"/api/assets/claude/fifo.png", 404, "File not found"},
      {"/api/assets/claude/pagemap.png", 400, "Invalid path"},
      {"/api/assets/claude/a.png%00.jpg", 400, "Invalid filename"},
      {"/api/assets/linked/notes.txt", 400, "Invalid path"},
      {"/api/assets/sidebar/notes.txt", 400, "Invalid path"},
  };
  for (const auto& c : cases) {
    auto reply = get(c.path);
    EXPECT_EQ(reply.status, c.status) << c.path;
    // Holds for the refusals as well, since coverage goes by the route's path and not by the
    // outcome.
    EXPECT_FALSE(reply.has("access-control-allow-origin")) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(reply.headers["content-type"], c.type) << c.path;
      EXPECT_EQ(reply.headers["cache-control"], "public, max-age=31536000, immutable");
    } else {
      EXPECT_EQ(reply.body, c.type) << c.path;
      EXPECT_FALSE(reply.has("cache-control")) << c.path;
    }
  }
  EXPECT_EQ(get("/api/assets/claude/a.png").body, std::string("\x89PNG\0\x01", 6));

  // An image swapped again and again for a link out of the folder is served only as itself.
  const auto swap = assets / "b.jpeg.swap";
  std::filesystem::create_symlink(home() / "secret.png", swap);
  int plain = 0, refused = 0;
  {
    nusk::testing::PathSwapper swapper(assets / "b.jpeg", swap);
    for (int i = 0; i < 1000; ++i) {
      const auto reply = get("/api/assets/claude/b.jpeg");
      ASSERT_EQ(reply.body.find("secret"), std::string::npos);
      (reply.status == 200 && reply.body == "j" ? plain : refused) += 1;
    }
  }
  // Both must have happened, or the loop did not meet the two states of the path and proves
  // nothing about the change between them.
  EXPECT_GT(plain, 0);
  EXPECT_GT(refused, 0);
}

TEST_F(ServerTest, AssetsOfEveryPlatformTheIngestWrites) {
  // A service beyond the five keeps its images in a vault folder of its own; they are served
  // from there like the others.
  const std::string body =
      R"({"conversation_id":"d1","platform":"deepseek","title":"Pics","messages":[],)"
      R"("images":[{"filename":"p.png","base64_data":"aGVsbG8=","content_type":"image/png"}]})";
  ASSERT_EQ(post("/api/ingest", body, {AUTH, JSON}).status, 200);
  auto image = get("/api/assets/deepseek/p.png");
  EXPECT_EQ(image.status, 200) << image.body;
  EXPECT_EQ(image.body, "hello");
  EXPECT_EQ(image.headers["content-type"], "image/png");
}

TEST_F(ServerTest, ConnectPage) {
  ASSERT_TRUE(token_->with([](std::string& t) { t = "a<b&\"c'"; }));
  // The agent string names both Chrome and Edg, and Edg must win. The query does not take part in
  // route matching.
  auto page = get("/connect?close=1&sync=1", {"User-Agent: Mozilla/5.0 Chrome/120 Edg/120"});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(page.headers["cache-control"], "no-store");
  EXPECT_FALSE(page.has("access-control-allow-origin"));
  EXPECT_NE(page.body.find(R"(<meta name="nusk-token" content="a&lt;b&amp;&quot;c&#x27;">)"),
            std::string::npos);
  EXPECT_NE(page.body.find("navigator.clipboard.writeText(\"edge://extensions\")"),
            std::string::npos);
  EXPECT_NE(page.body.find("<title>Nusk — Connect Extension</title>"), std::string::npos);
  EXPECT_NE(get("/connect", {"User-Agent: Edg/\xc3\xa9"}).body.find("chrome://extensions"),
            std::string::npos);
  // /connect lies outside the CORS layer, so OPTIONS is treated as a method that the path does not
  // have.
  EXPECT_EQ(http("OPTIONS", url("/connect"), {}).status, 405);
}

TEST_F(ServerTest, ProjectRoutes) {
  struct Case {
    std::string method, path;
    std::vector<std::string> headers;
    std::optional<std::string> body;
    long status;
    std::string text;
  };
  const std::string name200(200, 'n');
  // An array parses as JSON but has no members, so it is answered like an object without a name. A
  // malformed body with a wrong token gets 401, since the token is checked before the body is
  // read.
  const Case cases[] = {
      {"GET", "/api/projects", {AUTH}, std::nullopt, 200, R"({"projects":[]})"},
      {"GET", "/api/projects", {}, std::nullopt, 401, "Invalid or missing auth token"},
      {"POST",
       "/api/projects",
       {"Authorization: Bearer x", JSON},
       "{nope",
       401,
       "Invalid or missing auth token"},
      {"POST",
       "/api/projects",
       {AUTH, JSON},
       "{nope",
       400,
       "Failed to parse the request body as JSON: key must be a string at line 1 column 2"},
      {"POST", "/api/projects", {AUTH, JSON}, R"({"name":5})", 400, "Missing 'name' field"},
      {"POST", "/api/projects", {AUTH, JSON}, "[]", 400, "Missing 'name' field"},
      {"POST", "/api/projects", {AUTH, JSON}, R"({"name":"   "})", 400, "Invalid project name"},
      {"POST",
       "/api/projects",
       {AUTH, JSON},
       R"({"name":")" + name200 + R"(x"})",
       400,
       "Invalid project name"},
      {"POST",
       "/api/projects/p%201/link",
       {AUTH, JSON},
       R"({"phase":"x"})",
       400,
       "Missing 'conversation_id' field"},
      {"POST",
       "/api/projects/p%201/link",
       {AUTH, JSON},
       R"({"conversation_id":"c1"})",
       200,
       R"({"status":"ok"})"},
  };
  for (const auto& c : cases) {
    auto reply = http(c.method, url(c.path), c.headers, c.body);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << " " << c.body.value_or("");
    EXPECT_EQ(reply.body, c.text) << c.method << " " << c.path;
  }
  ASSERT_EQ(graph_->links.size(), 1u);
  EXPECT_EQ(graph_->links[0], (std::array<std::string, 3>{"p 1", "c1", "general"}));

  // A space, 198 letters and a space make exactly 200 bytes: accepted, and stored with its spaces,
  // because trimming only serves the test for an empty name. The description is a number, which
  // counts as absent.
  auto made = post("/api/projects", R"({"name":" )" + name200.substr(2) + R"( ","description":7})");
  ASSERT_EQ(made.status, 200) << made.body;
  ASSERT_EQ(graph_->projects.size(), 1u);
  const auto& project = graph_->projects[0];
  EXPECT_EQ(project.id.size(), 36u);
  EXPECT_EQ(project.description, "");
  EXPECT_EQ(made.body, R"({"id":")" + project.id + R"(","name":" )" + name200.substr(2) + R"( "})");
  graph_->links.push_back({project.id, "c2", "general"});
  EXPECT_EQ(get("/api/projects", {AUTH}).body,
            R"({"projects":[{"conversation_count":1,"description":"","id":")" + project.id +
                R"(","name":" )" + name200.substr(2) + R"( "}]})");
  graph_->fail = true;
  auto failed = get("/api/projects", {AUTH});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "KG error: DrelmDB query error: broken");
}

TEST_F(ServerTest, ProjectRoutesWithoutTheGraph) {
  start(nullptr, {});
  // The body lacks a name, yet the answer is 503: the graph is looked for before the fields are
  // checked and, as the 401 below shows, after the token.
  EXPECT_EQ(post("/api/projects", "{}").body, "Knowledge graph not available");
  EXPECT_EQ(post("/api/projects", "{}").status, 503);
  EXPECT_EQ(post("/api/projects", "{}", {"Authorization: Bearer x", JSON}).status, 401);
  EXPECT_EQ(get("/api/projects", {AUTH}).status, 503);
}

TEST_F(ServerTest, AgentChat) {
  // Filled on a server thread and read here only after the reply has come, so it needs no lock.
  std::vector<OverlayChatRequest> seen;
  start(graph_,
        [&seen](const OverlayChatRequest& request,
                const std::shared_ptr<IndexDb>& db) -> std::expected<AgentChatResult, std::string> {
          EXPECT_TRUE(db);
          seen.push_back(request);
          if (request.prompt == "fail")
            return std::unexpected(std::string("No API key configured."));
          AgentChatResult result;
          result.content = "Answer";
          result.iterations = 2;
          result.tool_executions.push_back({"search", nlohmann::json{{"q", "x"}}, "found"});
          return result;
        });
  // The optional fields have the wrong types and must count as absent rather than fail the
  // request; url is missing and becomes "unknown".
  auto ok = post("/api/agent/chat", R"({"prompt":"Hi","has_selection":"yes","page_title":3})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(
      ok.body,
      R"({"content":"Answer","iterations":2,"status":"ok",)"
      R"("tool_executions":[{"arguments":{"q":"x"},"result":"found","tool_name":"search"}]})");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].url, "unknown");
  EXPECT_EQ(seen[0].page_title, "");
  EXPECT_FALSE(seen[0].has_selection);

  auto failed = post("/api/agent/chat", R"({"prompt":"fail"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "No API key configured.");
  EXPECT_EQ(post("/api/agent/chat", "[1]").body, "Missing 'prompt' field");
  EXPECT_EQ(post("/api/agent/chat", R"({"prompt":1})", {"Authorization: Bearer x", JSON}).status,
            401);

  ASSERT_TRUE(update_config([](AppConfig& c) { c.privacy_mode = "restricted"; }));
  // The body has no prompt, so the 403 shows that the privacy mode is checked before the fields.
  // The token still comes first, as the 401 after it shows.
  auto restricted = post("/api/agent/chat", "{}");
  EXPECT_EQ(restricted.status, 403);
  EXPECT_EQ(restricted.body,
            "Agent chat is disabled in restricted privacy mode. Page content and browsing context "
            "are not sent to LLMs in this mode.");
  EXPECT_EQ(post("/api/agent/chat", "{}", {"Authorization: Bearer x", JSON}).status, 401);

  start(graph_, {});
  ASSERT_TRUE(update_config([](AppConfig& c) { c.privacy_mode.reset(); }));
  auto absent = post("/api/agent/chat", R"({"prompt":"Hi"})");
  EXPECT_EQ(absent.status, 503);
  EXPECT_EQ(absent.body, "Agent chat is not available");
}

TEST_F(ServerTest, AChatHoldsNeitherTheTokenNorTheServer) {
  std::promise<void> started, release;
  // Shared because the callable is kept in a std::function and must be copyable, which a plain
  // future is not.
  auto released = release.get_future().share();
  start(graph_,
        [&started, released](const OverlayChatRequest&, const std::shared_ptr<IndexDb>&)
            -> std::expected<AgentChatResult, std::string> {
          started.set_value();
          released.wait();
          return AgentChatResult{};
        });
  std::thread chat([this] {
    EXPECT_EQ(post("/api/agent/chat", R"({"prompt":"Hi"})").body,
              R"({"content":"","iterations":0,"status":"ok","tool_executions":[]})");
  });
  started.get_future().wait();
  EXPECT_EQ(post("/api/extension_ping", "", {AUTH}).status, 200);  // the token lock is free
  EXPECT_EQ(get("/api/ping").status, 200);
  release.set_value();
  chat.join();
}

TEST_F(ServerTest, BindFailureAndMissingIndex) {
  // The fixture's server holds the port: a second server fails at once with the bind text.
  auto state = std::make_shared<ServerState>();
  state->db = db_;
  state->token = token_;
  ServeOptions options;
  options.port = port_;
  // Runs on the test's own thread, which works only because a failed bind returns at once; a
  // server that did bind would block here.
  const auto failed = run_ingest_server(state, options);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(
      failed.error().starts_with("Failed to bind to 127.0.0.1:" + std::to_string(port_) + ": "))
      << failed.error();
  EXPECT_EQ(get("/api/ping").status, 200);

  state->db = nullptr;
  // The port is still taken, yet the error names the database: the state is checked before
  // anything is bound.
  EXPECT_EQ(run_ingest_server(state, options).error(), "database not initialized");
  ::testing::internal::CaptureStderr();
  http_server_thread({}, token_, std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Cannot start HTTP server: database not initialized\n");
}

TEST_F(ServerTest, RestartBindsOverTimeWait) {
  // The server closes first after a "Connection: close" answer, which leaves its side of the
  // connection in TIME_WAIT on the port.
  const auto port = port_;
  for (int i = 0; i < 3; ++i) {
    RawConnection raw(port);
    raw.send("GET /api/ping HTTP/1.1\r\n" + host_line() + "Connection: close\r\n\r\n");
    EXPECT_EQ(status_line(raw.answer()), "HTTP/1.1 200 OK");
    // Seeing the server's close before the destructor closes this end makes the server the side
    // that closed first.
    EXPECT_TRUE(raw.closed());
  }
  // start() keeps an explicit port other than PORT, so the new server has to bind the very port
  // that the connections above used.
  ServeOptions same;
  same.port = port;
  start(graph_, {}, same);
  EXPECT_EQ(port_, port);
  EXPECT_EQ(get("/api/ping").status, 200);
}

TEST_F(ServerTest, SlowAndIdleClientsAreCutButAChatIsNot) {
  // All three limits are shorter than the chat's 1200 ms, so a limit applied while the handler
  // works would cut the chat too.
  ServeOptions limits;
  limits.header_timeout = std::chrono::milliseconds(300);
  limits.body_idle_timeout = std::chrono::milliseconds(300);
  limits.body_base_time = std::chrono::milliseconds(600);
  start(
      graph_,
      [](const OverlayChatRequest&,
         const std::shared_ptr<IndexDb>&) -> std::expected<AgentChatResult, std::string> {
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the agent at work
        AgentChatResult result;
        result.content = "late";
        return result;
      },
      limits);
  struct Case {
    const char* name;
    std::string sent;
  };
  // The first two run into the header limit. The third has sent its whole header and 5 of 100
  // bytes, so the pause limit of the body applies. They are built after start() because
  // host_line() needs the new port.
  const Case cases[] = {
      {"idle connection", ""},
      {"header never finished", "GET /api/ping HTTP/1.1\r\n" + host_line()},
      {"body shorter than its length", "POST /api/ingest HTTP/1.1\r\n" + host_line() + AUTH +
                                           "\r\nContent-Type: application/json\r\n"
                                           "Content-Length: 100\r\n\r\n{\"a\":"},
  };
  for (const auto& c : cases) {
    RawConnection raw(port_);
    if (!c.sent.empty()) raw.send(c.sent);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(raw.closed()) << c.name;
    // RawConnection gives up by itself after 10 seconds; staying under 5 shows that the server
    // ended the connection.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
  }
  // A body trickled in a byte at a time, each pause well under the idle limit, is cut once the
  // time its length allows has passed: long before all of it could arrive.
  RawConnection trickle(port_);
  trickle.send("POST /api/ingest HTTP/1.1\r\n" + host_line() + AUTH +
               "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n");
  int sent = 0;
  // Sending all 100 bytes would take 10 seconds. The allowance is 600 ms plus 100 bytes at 1 MiB
  // per second, in effect 600 ms, so about six bytes go out before the cut. A send may still
  // succeed after it, until the reset has come back.
  for (; sent < 100; ++sent) {
    if (::send(trickle.fd(), " ", 1, MSG_NOSIGNAL) != 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LT(sent, 100);
  EXPECT_TRUE(trickle.closed());

  auto chat = post("/api/agent/chat", R"({"prompt":"Hi"})");
  EXPECT_EQ(chat.status, 200);
  EXPECT_EQ(chat.body, R"({"content":"late","iterations":0,"status":"ok","tool_executions":[]})");
}

TEST_F(ServerTest, ConnectionsBeyondTheBoundAreRefusedAtOnce) {
  ServeOptions bound;
  bound.max_connections = 2;
  start(graph_, {}, bound);
  const std::string ping = "GET /api/ping HTTP/1.1\r\n" + host_line() + "\r\n";
  auto first = std::make_unique<RawConnection>(port_);
  RawConnection second(port_);
  // An answer to both proves that the server has accepted and counted them before the third one
  // comes.
  for (auto* raw : {first.get(), &second}) {  // both are served and stay open
    raw->send(ping);
    EXPECT_EQ(status_line(raw->answer()), "HTTP/1.1 200 OK");
  }
  // The kernel completes the connect, so the refusal shows as a close and not as a failed connect.
  RawConnection third(port_);
  EXPECT_TRUE(third.closed());
  first.reset();  // a freed slot serves again
  // The server learns of the freed slot in its own time, so the test tries up to 50 times, 20 ms
  // apart. A refused try gives an empty status line.
  for (int attempt = 0; attempt < 50; ++attempt) {
    RawConnection again(port_);
    again.send(ping);
    if (status_line(again.answer()) == "HTTP/1.1 200 OK") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "no connection was served after a slot was freed";
}

TEST_F(ServerTest, PingIsAnsweredWhileEveryHandlerIsBusy) {
  std::promise<void> release;
  auto released = release.get_future().share();
  // Counts the chats that have entered the handler; the ping is sent only once at least 16 of them
  // are waiting there.
  std::atomic<int> running = 0;
  start(graph_,
        [&running, released](const OverlayChatRequest&, const std::shared_ptr<IndexDb>&)
            -> std::expected<AgentChatResult, std::string> {
          ++running;
          released.wait();
          return AgentChatResult{};
        });
  std::vector<std::thread> chats;
  for (int i = 0; i < 24; ++i) {  // more than the handler threads
    chats.emplace_back(
        [this] { EXPECT_EQ(post("/api/agent/chat", R"({"prompt":"x"})").status, 200); });
  }
  while (running.load() < 16) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // If the ping were queued behind the chats, the receive timeout would end the wait with an empty
  // answer, so the chats are still released and joined.
  RawConnection raw(port_);
  raw.send("GET /api/ping HTTP/1.1\r\n" + host_line() + "\r\n");
  EXPECT_EQ(status_line(raw.answer()), "HTTP/1.1 200 OK");
  release.set_value();
  for (auto& chat : chats) chat.join();
}

// What a process of another account sees and does, run in a child that drops to "nobody": it
// only uses system calls that are safe after fork, on buffers prepared before it.
struct OtherAccount {
  uid_t uid = 0;
  gid_t gid = 0;
  std::uint16_t port = 0;
  // Built before the fork, because the child must not allocate: another thread may have held the
  // allocator's lock when the process was copied.
  std::string ping, ingest;  // whole requests
  int report = -1;           // pipe: the ping's and the ingest's status digits, then "F"

  // More than the 256 slots of the owner and the 8 for other users together, so the flood would
  // fill both if they were not kept apart.
  static constexpr int FLOOD = 300;

  // The first three digits of the answer on a fresh connection to `request`, or "000".
  void ask(const std::string& request, char* status) const {
    std::memcpy(status, "000", 3);
    const int fd = connect_once();
    if (fd < 0) return;
    char answer[64] = {};
    ssize_t got = 0;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      // A status may arrive in pieces, so it reads until 12 bytes are there: 9 for "HTTP/1.1 " and
      // 3 for the code.
      while (got < 12) {
        const ssize_t n = ::recv(fd, answer + got, sizeof answer - 1 - got, 0);
        if (n <= 0) break;
        got += n;
      }
    }
    if (got >= 12) std::memcpy(status, answer + 9, 3);  // "HTTP/1.1 200"
    ::close(fd);
  }

  int connect_once(int flags = 0) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | flags, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With SOCK_NONBLOCK the connect may still be under way when the call returns; EINPROGRESS
    // then counts as success, and poll reports the outcome later.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // The child: reports what its ping and its ingest got, then holds FLOOD idle connections,
  // opening a new one for each that the server closes, until it is killed.
  [[noreturn]] void run() const {
    // Raw system calls change just this thread, the only one in the child; the library's versions
    // would try to reach the other threads too. Groups come first and the user last, because
    // without root the child could no longer change its groups.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, gid) != 0 ||
        ::syscall(SYS_setuid, uid) != 0) {
      ::_exit(2);
    }
    char statuses[7] = {};
    ask(ping, statuses);
    ask(ingest, statuses + 3);
    statuses[6] = 'F';
    // On the stack, as the child must not allocate. An fd of -1 marks a free slot, and poll skips
    // such entries.
    pollfd fds[FLOOD];
    for (auto& p : fds) p = {-1, POLLIN, 0};
    for (bool reported = false;;) {
      for (auto& p : fds) {
        if (p.fd < 0) p.fd = connect_once(SOCK_NONBLOCK);
      }
      // Reports after the first round of connects, so the parent starts its measurements with the
      // flood already under way.
      if (!reported) {
        reported = ::write(report, statuses, sizeof statuses) == sizeof statuses;
      }
      ::poll(fds, FLOOD, 20);
      for (auto& p : fds) {
        if (p.fd < 0 || !p.revents) continue;
        char scratch[256];
        if (::recv(p.fd, scratch, sizeof scratch, MSG_DONTWAIT) <= 0) {
          ::close(p.fd);
          p.fd = -1;
        }
        p.revents = 0;
      }
    }
  }
};

TEST_F(ServerTest, AnotherAccountCannotCrowdOutTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no account named nobody";
  OtherAccount other;
  other.uid = nobody->pw_uid;
  other.gid = nobody->pw_gid;
  other.port = port_;
  other.ping = "GET /api/ping HTTP/1.1\r\n" + host_line() + "Connection: close\r\n\r\n";
  const auto body = conversation("theirs", "From another account");
  // Carries the right token and a valid body, so only the account can be the reason for a refusal.
  other.ingest =
      "POST /api/ingest HTTP/1.1\r\n" + host_line() + AUTH +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  other.report = report[1];
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) other.run();
  ::close(report[1]);
  char statuses[7] = {};
  // Waits for the child's seven bytes. The parent's copy of the write end is closed, so a child
  // that ends without reporting makes this return 0 instead of blocking for ever.
  const auto got = ::read(report[0], statuses, sizeof statuses);
  ::close(report[0]);

  // While the other account holds every slot it can get and re-opens the rest, the owner's
  // pings and ingests are all answered.
  int pings = 0, ingests = 0;
  for (int i = 0; i < 40; ++i) {
    pings += get("/api/ping").status == 200;
    ingests += post("/api/ingest", conversation("mine-" + std::to_string(i), "Mine")).status == 200;
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);

  // Checked only after the child has been killed and reaped, so a failed assertion does not leave
  // it flooding.
  ASSERT_EQ(got, 7) << "the other account's child did not report (exit " << status << ")";
  EXPECT_EQ(std::string(statuses, 3), "200") << "the ping is open to every account";
  EXPECT_EQ(std::string(statuses + 3, 3), "403") << "the ingest is not, even with the token";
  EXPECT_EQ(pings, 40);
  EXPECT_EQ(ingests, 40);
  const auto row = conversations_by_ids(*db_, {"theirs"});
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->empty());
}

TEST_F(ServerTest, UnreadableSettingsAnswerRestricted) {
  // The second line is not TOML, so the file as a whole cannot be read, and the handler's
  // `!config` test gives the answer.
  put(data() / "config.toml", "privacy_mode = \"restricted\"\nthis is not toml\n");
  const auto reply = post("/api/extension_ping", "", {AUTH});
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find(R"("restricted_mode":true)"), std::string::npos) << reply.body;
}

TEST(PeerOwner, FindsTheOwnerOfTheOtherEnd) {
  // A real loopback connection: the accepting side finds the connecting socket as ours.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t size = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  // The kernel completes the connect through the listen queue before accept is called, so one
  // thread can play both sides.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  const auto ends = tcp_ends(accepted);
  ASSERT_TRUE(ends);
  EXPECT_EQ(peer_socket_owner(*ends), ::geteuid());
  EXPECT_TRUE(peer_is_own_user(accepted));
  auto gone = *ends;
  gone.peer_port = static_cast<std::uint16_t>(gone.peer_port + 1);  // no socket there
  EXPECT_EQ(peer_socket_owner(gone), std::nullopt);
  for (int fd : {accepted, client, listener}) ::close(fd);

  // The kernel's table as text: ends print as host-order words, the owner in column 8.
  TcpEnds v4;
  v4.local_address = {127, 0, 0, 1};
  v4.local_port = 18241;
  v4.peer_address = {127, 0, 0, 1};
  v4.peer_port = 40000;
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n"
      "   0: 0100007F:4741 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0\n"
      "   1: 0100007F:4741 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0\n"
      "   2: 0100007F:9C40 0100007F:4741 01 00000000:00000000 00:00000000 00000000 65534\n"
      "   3: 0100007F:9C41 0100007F:4741 06 00000000:00000000 00:00000000 00000000     0\n";
  EXPECT_EQ(peer_owner_in_proc_table(table, v4), 65534u);
  // Port 40001 is 9C41. Its row fits both ends but has state 06, TIME_WAIT, where the kernel gives
  // 0 as the owner; taking it would name root, so the answer must be none.
  v4.peer_port = 40001;
  EXPECT_EQ(peer_owner_in_proc_table(table, v4), std::nullopt);
  TcpEnds v6;
  v6.ipv6 = true;
  // Each of the four address words is printed on its own in the same byte order, so the final 1 of
  // ::1 shows as 01000000 at the end.
  v6.local_address[15] = 1;  // ::1
  v6.peer_address[15] = 1;
  v6.local_port = 18241;
  v6.peer_port = 40000;
  const std::string table6 =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid\n"
      "   0: 00000000000000000000000001000000:9C40 00000000000000000000000001000000:4741 01 "
      "00000000:00000000 00:00000000 00000000  1000\n";
  EXPECT_EQ(peer_owner_in_proc_table(table6, v6), 1000u);
}

// Covers a variable that is unset, empty, not a number, zero, too large or followed by other text,
// all of which give the default, and the upper bound 65535, which is accepted. The variable
// belongs to the whole process, so it is unset at the end.
TEST(IngestPort, Is18241UnlessTheEnvironmentNamesAnother) {
  const std::pair<const char*, std::uint16_t> cases[] = {
      {nullptr, 18241}, {"", 18241},    {"abc", 18241},   {"0", 18241},
      {"70000", 18241}, {"12x", 18241}, {"40123", 40123}, {"65535", 65535},
  };
  for (const auto& [text, port] : cases) {
    if (text) {
      ::setenv("NUSK_INGEST_PORT", text, 1);
    } else {
      ::unsetenv("NUSK_INGEST_PORT");
    }
    EXPECT_EQ(ingest_port(), port) << (text ? text : "unset");
  }
  ::unsetenv("NUSK_INGEST_PORT");
}

}  // namespace
}  // namespace nusk::server
