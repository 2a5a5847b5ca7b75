// A real HTTP/1.1 server on 127.0.0.1 (a free port) for tests: scripted replies per path,
// with bodies written in timed pieces, hangs and dropped connections, and a record of every
// request it received. Each connection is served on its own thread and closed after one
// answer. Destroying the server wakes every hanging answer and joins all threads.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nusk::testing {

struct RecordedRequest {
  std::string method;
  std::string target;                          // as sent, query included
  std::string path;                            // the target without its query
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  // The header's value, or empty.
  std::string header(const std::string& lower_name) const;
  // The body read as JSON (discarded on a parse error: null).
  nlohmann::json json() const;
};

struct Reply {
  struct Piece {
    std::chrono::milliseconds delay{0};  // waited before the piece is written
    std::string bytes;
  };
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<Piece> body;  // one piece: sent with a length; several: chunked, one chunk each
  bool hang = false;        // read the request, then answer nothing until the server stops
  bool drop = false;        // after the pieces, close without ending the body
  bool endless = false;     // after the pieces, the last one that holds bytes again and again,
                            // until the client goes away or the server stops (always chunked)

  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  static Reply json(int status, const nlohmann::json& body);
  // An event stream: each piece one chunk, `gap` before each.
  static Reply events(std::vector<std::string> pieces,
                      std::chrono::milliseconds gap = std::chrono::milliseconds(0),
                      std::string content_type = "text/event-stream");
  static Reply hanging();
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// A certificate and its private key, as PEM files, for a server that speaks TLS.
struct TlsFiles {
  std::string certificate;
  std::string key;
};

// Makes a self-signed certificate for 127.0.0.1 and its key in `folder` (with the system's
// openssl tool); a client that trusts the certificate file checks the server as it would any.
TlsFiles make_loopback_certificate(const std::string& folder);

class FakeHttpServer {
 public:
  FakeHttpServer();
  // The same server speaking HTTPS with `tls`.
  explicit FakeHttpServer(const TlsFiles& tls);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" ("https://…" with TLS)
  std::string base_url() const;

  // Answers requests to `path` (without query) with `handler`; replaces an earlier route.
  void route(const std::string& path, Handler handler);
  // Answers the requests to `path` with `replies` in turn; the last one repeats.
  void script(const std::string& path, std::vector<Reply> replies);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  std::size_t count_to(const std::string& path) const { return requests_to(path).size(); }

 private:
  void accept_loop();
  void serve(int fd);
  bool wait_or_stop(std::chrono::milliseconds delay);

  void start();

  struct Tls;
  std::shared_ptr<Tls> tls_;  // none: plain HTTP
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::map<std::string, Handler> routes_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace nusk::testing
