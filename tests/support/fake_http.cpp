/*
 * Serves scripted HTTP/1.1 replies on a loopback port, plain or over TLS, and records the requests
 * it gets. One thread accepts connections and gives each to a worker, which reads a single
 * request, finds the handler by path, writes the reply and closes. The mutex guards the routes,
 * recorded requests, open descriptors, worker list and stop flag, while handlers run outside it.
 * The destructor raises the stop flag, shuts the sockets down to wake blocked threads, and joins
 * them all before the members go away.
 */
#include "fake_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace nusk::testing {

// A null pointer to this marks a plain server. SSL_CTX_free accepts null, so destruction also
// works when the context could not be made.
struct FakeHttpServer::Tls {
  SSL_CTX* context = nullptr;
  ~Tls() { SSL_CTX_free(context); }
};

namespace {

// One accepted connection, plain or TLS.
struct Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  // Frees only the TLS session; closing the descriptor is left to serve, which also clears ssl
  // after freeing it so that it is not freed twice.
  ~Connection() {
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
  }
  long receive(char* buffer, std::size_t size) {
    if (ssl) return SSL_read(ssl, buffer, static_cast<int>(size));
    return ::recv(fd, buffer, size, 0);
  }
  long transmit(const char* bytes, std::size_t size) {
    if (ssl) return SSL_write(ssl, bytes, static_cast<int>(size));
    return ::send(fd, bytes, size, MSG_NOSIGNAL);
  }
};

bool send_all(Connection& connection, std::string_view bytes) {
  // One write may take only part of the bytes, so the rest is offered again until nothing is left
  // or the connection fails.
  while (!bytes.empty()) {
    const auto n = connection.transmit(bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string hex(std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The body runs once even for zero, which gives "0". 300 gives c, then 2, then 1, each put in
  // front: "12c".
  do {
    out.insert(out.begin(), digits[n % 16]);
    n /= 16;
  } while (n != 0);
  return out;
}

// Reads one request; false when the peer closed first or sent nonsense.
bool read_request(Connection& connection, RecordedRequest& request) {
  std::string data;
  char chunk[8192];
  std::size_t end;
  // The head may arrive over several reads, and the last read may already hold the start of the
  // body, which is kept in rest.
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    const auto n = connection.receive(chunk, sizeof chunk);
    if (n <= 0) return false;
    data.append(chunk, static_cast<std::size_t>(n));
  }
  std::string head = data.substr(0, end);
  std::string rest = data.substr(end + 4);
  std::size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  const auto sp1 = first.find(' ');
  const auto sp2 = first.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
  request.method = first.substr(0, sp1);
  // For "GET /a?x=1 HTTP/1.1" the target is "/a?x=1" and the path, which routes are matched on, is
  // "/a".
  request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  request.path = request.target.substr(0, request.target.find('?'));
  while (line_end != std::string::npos) {
    const auto start = line_end + 2;
    // The last header line has no line break left in head, so the search gives npos, substr takes
    // all that remains and the loop ends.
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // Names are stored in lower case, which is why header() must be asked in lower case. A
    // repeated header keeps its last value.
    request.headers[lower(line.substr(0, colon))] = value;
  }
  // A request without Content-Length is taken to have an empty body.
  std::size_t length = 0;
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
    length = std::stoul(it->second);
  }
  while (rest.size() < length) {
    const auto n = connection.receive(chunk, sizeof chunk);
    if (n <= 0) return false;
    rest.append(chunk, static_cast<std::size_t>(n));
  }
  request.body = rest.substr(0, length);
  return true;
}

}  // namespace

std::string RecordedRequest::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

// With exceptions turned off, a body that is not JSON gives a discarded value instead of throwing.
nlohmann::json RecordedRequest::json() const { return nlohmann::json::parse(body, nullptr, false); }

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", std::move(content_type)}};
  // Exactly one piece makes serve send a Content-Length instead of chunks.
  reply.body = {{std::chrono::milliseconds(0), std::move(body)}};
  return reply;
}

Reply Reply::json(int status, const nlohmann::json& body) {
  return text(status, body.dump(), "application/json");
}

Reply Reply::events(std::vector<std::string> pieces, std::chrono::milliseconds gap,
                    std::string content_type) {
  Reply reply;
  reply.headers = {{"Content-Type", std::move(content_type)}};
  for (auto& piece : pieces) reply.body.push_back({gap, std::move(piece)});
  // Two pieces at least, so the body is always chunked and arrives piece by piece.
  if (reply.body.size() < 2) reply.body.push_back({gap, ""});
  return reply;
}

Reply Reply::hanging() {
  Reply reply;
  // The request is still recorded, then the connection stays silent until the server is destroyed.
  reply.hang = true;
  return reply;
}

TlsFiles make_loopback_certificate(const std::string& folder) {
  TlsFiles files{folder + "/server-cert.pem", folder + "/server-key.pem"};
  // The paths stand in single quotes for the shell, so the folder name must not contain one. The
  // tool's output is discarded, and a failure shows only as the exception.
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      files.key + "' -out '" + files.certificate + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0)
    throw std::runtime_error("openssl could not make a certificate");
  return files;
}

FakeHttpServer::FakeHttpServer(const TlsFiles& tls) : tls_(std::make_shared<Tls>()) {
  // OpenSSL writes to the socket with write(), which raises SIGPIPE when the client has gone
  // (a client that stops reading at its own bound): the test process ignores it, and the write
  // fails with EPIPE as the plain server's send(MSG_NOSIGNAL) does.
  std::signal(SIGPIPE, SIG_IGN);
  tls_->context = SSL_CTX_new(TLS_server_method());
  if (!tls_->context ||
      SSL_CTX_use_certificate_file(tls_->context, tls.certificate.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls_->context, tls.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    // Nothing has been started yet, so throwing here leaves no thread or listening socket behind.
    throw std::runtime_error("the test server cannot load its certificate");
  }
  start();
}

FakeHttpServer::FakeHttpServer() { start(); }

void FakeHttpServer::start() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname then reads back which one it was.
  address.sin_port = 0;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listen_fd_, 64);
  socklen_t size = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  // The socket is already listening, so a client may connect as soon as the constructor returns
  // and waits in the backlog until it is accepted.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a worker cannot check the flag, find it false and then miss the
    // wake-up. The sockets are only shut down here, which ends blocked reads; each worker closes
    // its own.
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stopping_cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once the acceptor has ended no worker can be added, so the list taken below is final.
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // The threads are moved out and joined without the lock, because each worker needs the mutex
    // to finish and would otherwise wait forever.
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.join();
}

std::string FakeHttpServer::base_url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

void FakeHttpServer::route(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(handler);
}

void FakeHttpServer::script(const std::string& path, std::vector<Reply> replies) {
  // serve copies the handler for each request, so the queue and position are shared pointers;
  // every copy then advances the same script.
  auto queue = std::make_shared<std::vector<Reply>>(std::move(replies));
  auto next = std::make_shared<std::size_t>(0);
  route(path, [queue, next](const RecordedRequest&) {
    // The last reply repeats when the script runs out: three replies are used as 0, 1, 2, 2 and so
    // on. The list must hold at least one reply, since size() - 1 would wrap around.
    const std::size_t i = std::min(*next, queue->size() - 1);
    ++*next;
    return (*queue)[i];
  });
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeHttpServer::requests_to(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests()) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void FakeHttpServer::accept_loop() {
  for (;;) {
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    std::lock_guard lock(mutex_);
    // The destructor may already have gone through the open descriptors, so a connection accepted
    // this late is closed here instead of being given to a worker.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

bool FakeHttpServer::wait_or_stop(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  // True means carry on. Even without a delay the stop flag is checked, which lets an endless
  // reply with no pauses end.
  if (delay.count() <= 0) return !stopping_;
  return !stopping_cv_.wait_for(lock, delay, [this] { return stopping_; });
}

void FakeHttpServer::serve(int fd) {
  RecordedRequest request;
  Connection connection{fd};
  if (tls_) {
    connection.ssl = SSL_new(tls_->context);
    SSL_set_fd(connection.ssl, fd);
    if (SSL_accept(connection.ssl) != 1) {
      SSL_free(connection.ssl);
      connection.ssl = nullptr;
      // Only the connection's copy is cleared; the parameter fd is still taken off the list and
      // closed at the end.
      connection.fd = -1;  // a client that refused the certificate: nothing to read
    }
  }
  if (connection.fd >= 0 && read_request(connection, request)) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      // The handler is copied so that it runs without the lock and may itself call route() or
      // requests(). The request is recorded first, so a test can see it even while its reply
      // hangs.
      if (auto it = routes_.find(request.path); it != routes_.end()) handler = it->second;
    }
    const Reply reply = handler ? handler(request) : Reply::text(404, "no route");
    if (reply.hang) {
      std::unique_lock lock(mutex_);
      stopping_cv_.wait(lock, [this] { return stopping_; });
    } else {
      const bool chunked = reply.body.size() != 1 || reply.endless;
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
      for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
      if (chunked) {
        head += "Transfer-Encoding: chunked\r\n";
      } else {
        head += "Content-Length: " + std::to_string(reply.body[0].bytes.size()) + "\r\n";
      }
      head += "Connection: close\r\n\r\n";
      bool ok = send_all(connection, head);
      auto write = [&](const Reply::Piece& piece) {
        if (!ok || !wait_or_stop(piece.delay)) return false;
        // An empty piece only waits: written as a chunk, its zero length would tell the client
        // that the body had ended.
        if (!piece.bytes.empty()) {
          // As a chunk, "hello" goes out as its length in hex, a line break, the bytes and another
          // line break: "5\r\nhello\r\n".
          ok = chunked
                   ? send_all(connection, hex(piece.bytes.size()) + "\r\n" + piece.bytes + "\r\n")
                   : send_all(connection, piece.bytes);
        }
        return ok;
      };
      bool going = true;
      for (const auto& piece : reply.body) {
        if (!(going = write(piece))) break;
      }
      if (reply.endless) {
        // The last piece that has bytes is repeated until a write fails or the server stops. If
        // all pieces are empty there is nothing to repeat and the loop is skipped.
        auto last = std::find_if(reply.body.rbegin(), reply.body.rend(),
                                 [](const Reply::Piece& p) { return !p.bytes.empty(); });
        while (going && last != reply.body.rend()) going = write(*last);
      }
      // Leaving out the closing zero chunk when drop is set makes the client see a body that was
      // cut short.
      if (ok && chunked && !reply.drop) send_all(connection, "0\r\n\r\n");
    }
  }
  // The TLS goodbye is written to the socket, so it has to come before the descriptor is closed.
  if (connection.ssl) {
    SSL_shutdown(connection.ssl);
    SSL_free(connection.ssl);
    connection.ssl = nullptr;
  }
  std::lock_guard lock(mutex_);
  // Removal and close happen under one lock, so the destructor cannot shut down a number that the
  // system has already given to something else.
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace nusk::testing
