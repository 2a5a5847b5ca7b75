/*
 * Runs HTTP requests over libcurl and hands the response back whole or piece by piece. Opening a
 * request checks it, borrows a pair of curl handles from the client's pool, configures them and
 * drives the transfer until the final response head is there; reading the stream drives it further
 * on the caller's own thread. Curl's callbacks fill a head and a buffer in the shared transfer
 * state, and the reader empties that buffer. Handles return to the pool only after a response was
 * read to its end; failure, cancellation or abandonment discards them together with their
 * connections.
 */
#include "http/client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

namespace nusk::http {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t IDLE_LANES_KEPT = 8;
constexpr milliseconds LONGEST_POLL{250};

// curl_global_init must finish before other curl calls; call_once makes concurrent first callers
// wait for it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The size test comes first because std::equal reads as many characters from b as a holds.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Curl passes header lines with their line ending, so a blank line trims to nothing, which
// on_header takes as the end of a head.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::string duration_text(milliseconds limit) {
  const auto ms = limit.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

bool is_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && c != ':';
  });
}

// A CR or LF would start another header line in the request, and a NUL would cut the string short
// where it is passed on as c_str().
bool is_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t MIB = 1u << 20;
  return bytes % MIB == 0 ? std::to_string(bytes / MIB) + " MiB" : std::to_string(bytes) + " bytes";
}

// "scheme://host:port" of `url`, resolved against `base` when it is relative (a redirect's
// Location); none when it cannot be parsed. The port is the scheme's default when absent.
std::optional<std::string> origin_of(const std::string& url, const std::string& base = "") {
  CURLU* parsed = curl_url();
  if (!parsed) return std::nullopt;
  bool ok = base.empty() || curl_url_set(parsed, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK;
  ok = ok && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  std::string parts[3];
  const CURLUPart which[3] = {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT};
  for (int i = 0; ok && i < 3; ++i) {
    char* part = nullptr;
    ok = curl_url_get(parsed, which[i], &part, CURLU_DEFAULT_PORT) == CURLUE_OK;
    if (ok) parts[i] = part;
    curl_free(part);
  }
  curl_url_cleanup(parsed);
  if (!ok) return std::nullopt;
  for (auto* text : {&parts[0], &parts[1]}) {
    for (char& c : *text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return parts[0] + "://" + parts[1] + ":" + parts[2];
}

}  // namespace

// One multi handle with its easy handle; the multi handle's connection cache outlives each
// transfer, so a lane taken again reuses its open connections.
struct Lane {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  Lane() = default;
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;
  ~Lane() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

struct Client::Pool {
  std::mutex mutex;
  std::vector<std::unique_ptr<Lane>> idle;

  // The lane is moved out, so one transfer at a time owns it. The lane given back last is taken
  // first.
  std::unique_ptr<Lane> take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        auto lane = std::move(idle.back());
        idle.pop_back();
        return lane;
      }
    }
    return std::make_unique<Lane>();
  }
  void give(std::unique_ptr<Lane> lane) {
    // Reset clears the options, among them pointers into the old Transfer, but keeps the open
    // connections, which belong to the multi handle.
    curl_easy_reset(lane->easy);
    std::lock_guard lock(mutex);
    if (idle.size() < IDLE_LANES_KEPT) idle.push_back(std::move(lane));
  }
};

// State of one request, shared by curl's callbacks and the reader. Curl holds raw pointers to it,
// its errbuf, headers and request_body, so it is neither copied nor moved: it stays in place on
// the heap while the Stream that owns it moves.
struct Transfer {
  // Shared ownership lets a Stream that outlives its Client still give its lane back.
  std::shared_ptr<Client::Pool> pool;
  std::unique_ptr<Lane> lane;
  bool attached = false;
  curl_slist* headers = nullptr;
  std::string request_body;
  Limits limits;
  bool stream = false;
  bool follow = false;
  std::uint64_t max_body = 0;
  std::function<bool(const sockaddr*)> address_allowed;
  bool address_refused = false;
  bool same_origin_redirects = false;           // a request with a credential
  std::optional<std::string> refused_redirect;  // the other origin a redirect led to

  Head head;
  bool head_done = false;
  std::vector<Header> pending;  // headers of the response being received

  std::string buffer;  // body bytes not yet handed out
  std::uint64_t received = 0;
  bool too_large = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::optional<Stream::Event> finished;  // End or Cancelled, once reached
  std::optional<std::string> failure;     // once failed, every read answers it
  Clock::time_point started = Clock::now();
  Clock::time_point last_byte = started;
  char errbuf[CURL_ERROR_SIZE] = {};

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { release(false); }

  // Detaches the easy handle; a lane whose transfer completed goes back to the pool.
  void release(bool reusable) {
    // Detaching comes first, because curl may read the header list while the handle is attached.
    // Afterwards lane is null, so a repeated release does nothing.
    if (lane && attached) curl_multi_remove_handle(lane->multi, lane->easy);
    attached = false;
    if (headers) curl_slist_free_all(headers);
    headers = nullptr;
    if (lane && reusable && pool) pool->give(std::move(lane));
    lane.reset();
  }

  void finish_head() {
    long code = 0;
    curl_easy_getinfo(lane->easy, CURLINFO_RESPONSE_CODE, &code);
    char* url = nullptr;
    curl_easy_getinfo(lane->easy, CURLINFO_EFFECTIVE_URL, &url);
    head.status = code;
    head.final_url = url ? url : "";
    // pending is cleared at each status line, so these are the headers of the last response, not
    // of redirects before it.
    head.headers = pending;
    head_done = true;
  }

  // The Failure of a request that was started and failed with `text`.
  Failure failure_of(std::string text) const {
    Failure f;
    f.transmitted = true;
    // Timeouts found by pump leave result at CURLE_OK and are recognised by how their text begins,
    // so the messages there must keep that wording.
    f.timeout = result == CURLE_OPERATION_TIMEDOUT || text.starts_with("operation timed out");
    f.connection = result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_HOST ||
                   result == CURLE_COULDNT_RESOLVE_PROXY || address_refused;
    if (result != CURLE_OK) {
      std::string kind = curl_easy_strerror(result);
      if (kind != text) f.causes.push_back(std::move(kind));
      long os_error = 0;
      if (lane && lane->easy &&
          curl_easy_getinfo(lane->easy, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK &&
          os_error != 0) {
        f.causes.push_back(
            std::error_code(static_cast<int>(os_error), std::system_category()).message());
      }
    }
    f.text = std::move(text);
    return f;
  }

  std::string error_text() const {
    // The flag alone is not enough: of several addresses one may be refused and another connect,
    // and a later failure then has its own reason.
    if (address_refused && result == CURLE_COULDNT_CONNECT) return std::string(ADDRESS_REFUSED);
    // These reasons go before errbuf, since curl only sees a callback that accepted too few bytes
    // and would report a write error.
    if (refused_redirect) {
      return "Refusing to follow a redirect to " + *refused_redirect + " with a credential";
    }
    if (too_large) return "response body exceeds " + size_text(max_body);
    if (errbuf[0] != '\0') return errbuf;
    return curl_easy_strerror(result);
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const std::string_view line(data, size * count);
    t.last_byte = Clock::now();
    if (t.head_done) return line.size();  // trailers
    if (line.starts_with("HTTP/")) {
      t.pending.clear();
    } else if (trim(line).empty()) {
      long code = 0;
      curl_easy_getinfo(t.lane->easy, CURLINFO_RESPONSE_CODE, &code);
      const bool informational = code < 200;
      const bool redirect =
          t.follow && (code == 301 || code == 302 || code == 303 || code == 307 || code == 308);
      const bool has_location =
          std::any_of(t.pending.begin(), t.pending.end(),
                      [](const Header& h) { return iequals(h.name, "location"); });
      if (redirect && has_location && t.same_origin_redirects && !t.redirect_stays(t.pending)) {
        return 0;  // aborts the transfer before the redirect is followed
      }
      // Interim answers and redirects about to be followed do not finish the head: 103, then 302
      // with a Location, then 200 leaves the 200 as the head. A 302 without a Location, or with
      // following off, is final.
      if (!informational && !(redirect && has_location)) t.finish_head();
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      t.pending.push_back(
          {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    }
    return line.size();
  }

  // True when the redirect whose headers are `headers` stays within the current origin; else
  // notes where it would have gone.
  bool redirect_stays(const std::vector<Header>& headers) {
    char* current = nullptr;
    // The effective URL is the address of the current hop, so each redirect is compared with the
    // response that sent it, not with the first request.
    curl_easy_getinfo(lane->easy, CURLINFO_EFFECTIVE_URL, &current);
    const std::string base = current ? current : "";
    std::string location;
    for (const auto& h : headers) {
      if (iequals(h.name, "location")) location = h.value;
    }
    const auto here = origin_of(base);
    const auto there = origin_of(location, base);
    if (here && there && *here == *there) return true;
    refused_redirect = there.value_or("an address that cannot be read");
    return false;
  }

  static curl_socket_t on_open_socket(void* self, curlsocktype, curl_sockaddr* address) {
    auto& t = *static_cast<Transfer*>(self);
    // Curl asks here for each address it opens a socket to, also after a redirect. CURL_SOCKET_BAD
    // makes it try another address or fail with CURLE_COULDNT_CONNECT, which error_text looks for.
    if (t.address_allowed && !t.address_allowed(&address->addr)) {
      t.address_refused = true;
      return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    t.last_byte = Clock::now();
    if (!t.head_done) t.finish_head();
    t.received += n;
    // Counted before appending, so the buffer never takes the piece that crosses the limit: with a
    // limit of 10, 8 received and 4 more coming, 12 exceeds 10 and the transfer fails. A limit of
    // 0 means none.
    if (t.max_body != 0 && t.received > t.max_body) {
      t.too_large = true;
      return 0;  // aborts the transfer
    }
    t.buffer.append(data, n);
    return n;
  }

  // The error of a stream that has run longer than its whole limit, however steadily its
  // bytes come.
  std::optional<std::string> over_time() const {
    // Other requests have curl's own total timeout instead. Once the transfer is done the limit no
    // longer applies, so buffered bytes can still be read.
    if (!stream || done || Clock::now() - started < limits.stream_total) return std::nullopt;
    return "operation timed out: the response took longer than " +
           duration_text(limits.stream_total);
  }

  // Runs on the thread that requests the stop; curl_multi_wakeup may be called from another thread
  // while a poll is waiting.
  struct Wake {
    CURLM* multi;
    void operator()() const noexcept { curl_multi_wakeup(multi); }
  };

  enum class Outcome { Ready, Cancelled };

  // Drives the transfer until the head (want_head) or body bytes or the end are there.
  std::expected<Outcome, std::string> pump(std::stop_token stop, bool want_head) {
    std::optional<std::stop_callback<Wake>> wake;
    // The callback lives only as long as this call. Its destructor waits for a wakeup running on
    // another thread, so a release that follows cannot free the multi handle beneath it.
    if (stop.stop_possible()) wake.emplace(stop, Wake{lane->multi});
    for (;;) {
      if (stop.stop_requested()) return Outcome::Cancelled;
      int running = 0;
      if (const auto code = curl_multi_perform(lane->multi, &running); code != CURLM_OK) {
        return std::unexpected(std::string(curl_multi_strerror(code)));
      }
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(lane->multi, &queued)) {
        if (message->msg == CURLMSG_DONE) {
          done = true;
          result = message->data.result;
        }
      }
      // Checked before the result, so bytes that arrived ahead of a failure are still handed out;
      // a later read then reports the failure.
      if (want_head ? head_done : !buffer.empty()) return Outcome::Ready;
      if (done) {
        if (result != CURLE_OK) return std::unexpected(error_text());
        if (want_head) finish_head();
        return Outcome::Ready;
      }
      auto wait = LONGEST_POLL;
      if (stream) {
        const auto now = Clock::now();
        const auto quiet = std::chrono::duration_cast<milliseconds>(now - last_byte);
        if (quiet >= limits.idle) {
          return std::unexpected("operation timed out: nothing received for " +
                                 duration_text(limits.idle));
        }
        const auto running = std::chrono::duration_cast<milliseconds>(now - started);
        if (auto late = over_time()) return std::unexpected(*late);
        // Waits no longer than the nearest limit: with 100 ms left of the idle limit, 100 ms
        // instead of 250. Socket activity or a wakeup ends the wait earlier.
        wait = std::min({wait, limits.idle - quiet, limits.stream_total - running});
      }
      curl_multi_poll(lane->multi, nullptr, 0, static_cast<int>(std::max<long>(wait.count(), 1)),
                      nullptr);
    }
  }
};

std::optional<std::string> Head::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::string Head::printable_header(std::string_view name) const {
  const auto value = header(name);
  if (!value) return "unknown";
  // A value with bytes other than tab and printable ASCII counts as unknown, like an absent one;
  // an empty value passes.
  const bool printable = std::all_of(value->begin(), value->end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '\t' || (u >= 0x20 && u <= 0x7E);
  });
  return printable ? *value : "unknown";
}

Stream::Stream(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

const Head& Stream::head() const { return transfer_->head; }

// The outcome is kept: after a failure, End or Cancelled, later calls repeat it without touching
// curl, whose lane is gone by then. Buffered bytes go out before a transfer's failure or end is
// reported, and the stop token is looked at only when nothing is buffered.
std::expected<Stream::Piece, std::string> Stream::next(std::stop_token stop) {
  auto& t = *transfer_;
  if (t.failure) return std::unexpected(*t.failure);
  if (t.finished) return Piece{*t.finished, {}};
  // Checked before the buffer, so a steady sender cannot stretch the stream beyond its limit;
  // bytes still buffered are not handed out then.
  if (auto late = t.over_time()) {
    t.failure = *late;
    t.release(false);
    return std::unexpected(*late);
  }
  if (t.buffer.empty() && !t.done) {
    auto outcome = t.pump(stop, false);
    if (!outcome) {
      t.failure = outcome.error();
      t.release(false);
      return std::unexpected(outcome.error());
    }
    if (*outcome == Transfer::Outcome::Cancelled) {
      t.finished = Event::Cancelled;
      t.release(false);
      return Piece{Event::Cancelled, {}};
    }
  }
  if (!t.buffer.empty()) return Piece{Event::Data, std::exchange(t.buffer, {})};
  if (t.result != CURLE_OK) {
    t.failure = t.error_text();
    t.release(false);
    return std::unexpected(*t.failure);
  }
  t.finished = Event::End;
  // The one release that lets the lane be reused, as the response has been read completely.
  t.release(true);
  return Piece{Event::End, {}};
}

std::expected<std::string, std::string> Stream::read_all(std::stop_token stop) {
  std::string body;
  for (;;) {
    auto piece = next(stop);
    if (!piece) return std::unexpected(piece.error());
    if (piece->event == Event::Cancelled) return std::unexpected(std::string(CANCELLED));
    if (piece->event == Event::End) return body;
    body += piece->bytes;
  }
}

std::expected<std::string, std::string> Stream::read_up_to(std::size_t max_bytes,
                                                           std::stop_token stop) {
  std::string body;
  while (body.size() < max_bytes) {
    auto piece = next(stop);
    if (!piece) return std::unexpected(piece.error());
    if (piece->event == Event::Cancelled) return std::unexpected(std::string(CANCELLED));
    if (piece->event == Event::End) return body;
    body += piece->bytes;
  }
  // The last piece can overshoot: a limit of 10 with pieces of 6 and 7 bytes gathers 13 and is cut
  // to 10. A body of exactly 10 also ends here, before End was read, so its lane is not reused.
  body.resize(max_bytes);
  transfer_->finished = Event::Cancelled;  // the rest is not wanted: stop the transfer
  transfer_->release(false);
  return body;
}

Client::Client(Limits limits) : limits_(limits), pool_(std::make_shared<Pool>()) { global_init(); }

Client::~Client() = default;

std::expected<Stream, std::string> Client::open(const Request& request,
                                                std::stop_token stop) const {
  auto stream = open_traced(request, stop);
  if (!stream) return std::unexpected(std::move(stream.error().text));
  return std::move(*stream);
}

std::expected<Stream, Failure> Client::open_traced(const Request& request,
                                                   std::stop_token stop) const {
  // Failures before anything is sent.
  const auto refused = [](std::string text) {
    Failure failure;
    failure.text = std::move(text);
    return std::unexpected(std::move(failure));
  };
  if (request.carries_secret) {
    if (auto allowed = check_secret_transport(request.url); !allowed) {
      return refused(allowed.error());
    }
  }
  auto t = std::make_unique<Transfer>();
  t->pool = pool_;
  t->lane = pool_->take();
  if (!t->lane->multi || !t->lane->easy) return refused("could not create an HTTP handle");
  t->limits = limits_;
  t->stream = request.stream;
  t->follow = limits_.max_redirects > 0;
  t->max_body = request.max_body_bytes;
  t->address_allowed = request.address_allowed;
  t->same_origin_redirects = request.carries_secret;

  bool has_content_type = false;
  for (const auto& h : request.headers) {
    if (!is_header_name(h.name) || !is_header_value(h.value)) {
      return refused("invalid header value for " + (is_header_name(h.name) ? h.name : "a header"));
    }
    has_content_type = has_content_type || iequals(h.name, "content-type");
    t->headers = curl_slist_append(t->headers, (h.name + ": " + h.value).c_str());
  }
  if (request.body && !has_content_type) {
    t->headers = curl_slist_append(t->headers, "Content-Type: application/json");
  }
  // A name with nothing after the colon tells curl to leave that header out, so it does not wait
  // for a 100 Continue before sending a larger body.
  t->headers = curl_slist_append(t->headers, "Expect:");

  CURL* easy = t->lane->easy;
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, request.https_only ? "https" : "http,https");
  if (!request.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, request.ca_file.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
  // A total timeout would cut long streams, so pump bounds those by their idle and whole limits.
  if (!request.stream) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.total.count()));
  }
  if (t->follow) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, limits_.max_redirects);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR,
                     request.carries_secret || request.https_only ? "https" : "http,https");
  }
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headers);
  if (t->address_allowed) {
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, t.get());
    // A reused connection opens no socket and would skip the address check, so this request makes
    // its own and leaves none behind in the lane.
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }
  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    // POSTFIELDS makes curl send a POST and CUSTOMREQUEST only changes the verb, so a PUT, or a
    // GET with a body, goes this way too. A missing body is sent as an empty one.
    if (request.method != "POST") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    t->request_body = request.body.value_or("");
    // The explicit size lets the body hold NUL bytes. Curl does not copy POSTFIELDS, which is why
    // the string is kept in the Transfer.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(t->request_body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->request_body.c_str());
  }

  if (curl_multi_add_handle(t->lane->multi, easy) != CURLM_OK) {
    return refused("could not start the HTTP request");
  }
  t->attached = true;
  t->started = t->last_byte = Clock::now();
  auto outcome = t->pump(stop, true);
  // failure_of asks the easy handle for the system error, so it must run while the transfer still
  // holds its lane.
  if (!outcome) return std::unexpected(t->failure_of(std::move(outcome.error())));
  if (*outcome == Transfer::Outcome::Cancelled) return refused(std::string(CANCELLED));
  return Stream(std::move(t));
}

std::expected<Response, std::string> Client::send(const Request& request) const {
  auto stream = open(request);
  if (!stream) return std::unexpected(stream.error());
  Response response;
  static_cast<Head&>(response) = stream->head();
  auto body = stream->read_all();
  if (!body) return std::unexpected(body.error());
  response.body = std::move(*body);
  return response;
}

const Client& shared_client() {
  // Deliberately never destroyed: requests may still run on detached tasks at exit.
  static const Client* client = new Client();
  return *client;
}

// For a request that is not a stream, total includes connecting, so the whole exchange gets about
// 2 seconds; the other limits keep their defaults.
Limits probe_limits() {
  Limits limits;
  limits.connect = milliseconds(2000);
  limits.total = milliseconds(2000);
  return limits;
}

bool is_loopback_host(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (iequals(host, "localhost") || host == "::1") return true;
  // A dotted quad whose first part is 127.
  int parts = 0;
  std::size_t i = 0;
  while (i <= host.size()) {
    std::size_t j = host.find('.', i);
    if (j == std::string_view::npos) j = host.size();
    const auto part = host.substr(i, j - i);
    // The length test runs before stoi and keeps the number below 1000, so the conversion cannot
    // overflow.
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(part)) > 255) {
      return false;
    }
    if (parts == 0 && part != "127") return false;
    ++parts;
    i = j + 1;
  }
  return parts == 4;
}

std::expected<void, std::string> check_secret_transport(std::string_view url) {
  global_init();
  CURLU* parsed = curl_url();
  const std::string text(url);
  std::string scheme;
  std::string host;
  // An address curl cannot parse leaves scheme and host empty and is refused below, with its whole
  // text in the message.
  if (curl_url_set(parsed, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(parsed, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) scheme = part;
    curl_free(part);
    part = nullptr;
    if (curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK) host = part;
    curl_free(part);
  }
  curl_url_cleanup(parsed);
  if (scheme == "https") return {};
  if (scheme == "http" && is_loopback_host(host)) return {};
  return std::unexpected("Refusing to send an API key to " + (host.empty() ? text : host) +
                         " without HTTPS");
}

}  // namespace nusk::http
