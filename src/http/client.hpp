// The HTTP client on libcurl. One shared client (`shared_client`) carries every request to
// the language-model providers and the web; the Ollama probe makes a short-lived one of its own.
//
// Limits: connecting is bounded by `connect`; a request read whole is bounded by `total`,
// counted from the start until its body has been read completely; a streamed request fails
// when no byte arrives for `idle` (the wait for the head included) and, however steadily bytes
// keep coming, once it has run for `stream_total`, a bound far above any real answer. At most
// `max_redirects` redirects are followed. Only http and https are spoken.
//
// A request that carries a credential (`carries_secret`) is refused before anything is sent
// unless it goes over https, or over plain http to a loopback host. Its redirects are followed
// only within its origin (scheme, host and port): a redirect elsewhere fails the request
// before anything is sent there, so no credential header of any name (Authorization, x-api-key,
// a cookie) reaches another host.
//
// Thread safety: a Client may be used from any number of threads at once; a Stream belongs to
// one thread. Cancellation: a stop token is looked at before each wait and wakes the wait at
// once when it fires.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

namespace nusk::http {

// The error of a request none of whose connections went to an address its check accepted.
inline constexpr std::string_view ADDRESS_REFUSED = "connection refused: address not allowed";
// The error of a request or read whose stop token fired.
inline constexpr std::string_view CANCELLED = "request cancelled";

struct Limits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{120'000};  // whole request, body included
  std::chrono::milliseconds idle{120'000};   // streamed requests: longest wait for a byte
  long max_redirects = 10;
  std::chrono::milliseconds stream_total{3'600'000};  // streamed requests: the whole request
};

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers = {};
  std::optional<std::string> body = {};  // sent as given
  bool stream = false;                   // the idle limit applies instead of the total one
  bool carries_secret = false;           // a header holds a credential (see above)
  std::uint64_t max_body_bytes = 0;      // reading more fails the read; 0: no bound
  bool https_only = false;               // the request and each of its redirects over https only
  std::string ca_file = {};  // a file of certificates trusted instead of the system's ones
  // When set, every connection the request opens (each redirect's too) must go to an address
  // this accepts; with none accepted the request fails with ADDRESS_REFUSED. Such a request
  // never uses a pooled connection and leaves none behind.
  std::function<bool(const sockaddr* address)> address_allowed = {};
};

// The head of the final response, after redirects.
struct Head {
  long status = 0;
  std::string final_url;
  std::vector<Header> headers;  // names as received, in order

  // The first header of that name, compared without ASCII case.
  std::optional<std::string> header(std::string_view name) const;
  // The header's value, or "unknown" when it is absent or holds a byte other than a tab or a
  // visible ASCII character or the space.
  std::string printable_header(std::string_view name) const;
};

struct Response : Head {
  std::string body;
};

struct Transfer;

// The body of a response, read piece by piece.
class Stream {
 public:
  enum class Event { Data, End, Cancelled };
  struct Piece {
    Event event = Event::End;
    std::string bytes;  // Data only; never empty then
  };

  explicit Stream(std::unique_ptr<Transfer> transfer);
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();  // an unfinished transfer is abandoned

  const Head& head() const;

  // The next piece of the body. `stop` is looked at first, and a fired token ends the wait at
  // once with Cancelled (the transfer is then abandoned). After End or Cancelled every call
  // answers the same. The error is the client's text (a broken connection, a limit).
  std::expected<Piece, std::string> next(std::stop_token stop = {});

  // The rest of the body. A fired `stop` abandons the transfer and fails with CANCELLED.
  std::expected<std::string, std::string> read_all(std::stop_token stop = {});

  // At most `max_bytes` more of the body: once that much has arrived the transfer is abandoned
  // and the rest never read. Fails as read_all does.
  std::expected<std::string, std::string> read_up_to(std::size_t max_bytes,
                                                     std::stop_token stop = {});

 private:
  std::unique_ptr<Transfer> transfer_;
};

// Why a request got no response. `text` is what Client::open fails with; `causes` are the
// failures beneath it, nearest first (libcurl's name for the kind of failure, where the text
// says more than it, then the system's description of the socket call's error); `timeout` and
// `connection` say whether a time limit ended it or no connection could be made. `transmitted`
// is false for a request refused or failed while it was built (a credential over plain http, a
// bad header, no handle) and for a cancelled one: sending such a request again cannot help.
struct Failure {
  std::string text;
  std::vector<std::string> causes;
  bool timeout = false;
  bool connection = false;
  bool transmitted = false;
};

class Client {
 public:
  explicit Client(Limits limits = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Limits& limits() const { return limits_; }

  // Sends the request and returns once the head of the final response has arrived. Fails with
  // the client's error text when no response arrives (name lookup, connection, TLS, a limit,
  // a refused credential); `stop` ends the wait early with "request cancelled".
  std::expected<Stream, std::string> open(const Request& request, std::stop_token stop = {}) const;

  // open, failing with the whole Failure.
  std::expected<Stream, Failure> open_traced(const Request& request,
                                             std::stop_token stop = {}) const;

  // open, then the whole body.
  std::expected<Response, std::string> send(const Request& request) const;

  struct Pool;

 private:
  Limits limits_;
  std::shared_ptr<Pool> pool_;  // idle connections, reused between requests
};

// The one client of the process, made on first use (thread-safe) with the default limits.
const Client& shared_client();

// The limits of the Ollama probe: 2 seconds for the whole request.
Limits probe_limits();

// True for "localhost", an address in 127.0.0.0/8 and ::1 (with or without brackets).
bool is_loopback_host(std::string_view host);

// Fails, naming the host, unless `url` is https, or http to a loopback host.
std::expected<void, std::string> check_secret_transport(std::string_view url);

}  // namespace nusk::http
