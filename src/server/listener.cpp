// The HTTP side of the server on Boost.Beast: the two loopback listeners, and one coroutine
// per connection that reads a request header, routes it, reads the body only for routes that
// take one (415 and 413 are decided before any body byte is read), runs the handler and writes
// the answer. This is the only file that sees the HTTP library.
//
// A connection whose request body was left unread (a refusal before the body, or a route that
// reads none) is not kept alive: after the answer the server stops sending and drains what the
// client still sends for a few seconds, so closing does not reset the connection before the
// client has read the answer.
//
// Limits against clients that hold the server: waiting for a request header (an idle kept-alive
// connection included), each pause while a body arrives and the whole body (by its size) are
// bounded in time, writing an answer too, and connections beyond a fixed number are closed as
// soon as they are accepted. Nothing is timed while a handler runs, so an agent chat may take
// as long as it needs. No body is read before the request's token has been accepted.
// The owner of the peer's socket is decided when the connection is accepted. Connections of
// other users have a small pool of slots of their own and a short header time; they are
// answered only on the routes open to every user (the ping), and every other request of theirs
// gets 403 before its body is read.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <spdlog/spdlog.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/logging.hpp"
#include "server/checks.hpp"
#include "server/peer_owner.hpp"
#include "server/router.hpp"
#include "server/server.hpp"

namespace nusk::server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using beast::error_code;

// Handlers block (file and SQL work under the token lock, agent runs of minutes), so they run
// on a pool of their own and a few long chats cannot stall the listeners and the pings.
constexpr unsigned HANDLER_THREADS = 16;
constexpr std::uint32_t HEADER_LIMIT = 64 * 1024;
constexpr auto DRAIN_TIME = std::chrono::seconds(5);
constexpr std::uint64_t DRAIN_BYTES = 2 * BODY_LIMIT;
constexpr auto WRITE_TIME = std::chrono::seconds(60);
constexpr const char* OTHER_USER = "Forbidden: the connection comes from a process of another user";

std::string text(beast::string_view view) { return std::string(view.data(), view.size()); }

Request to_request(const http::request<http::empty_body>& head) {
  Request request;
  request.method = text(head.method_string());
  request.target = text(head.target());
  for (const auto& field : head) {
    request.headers.emplace_back(ascii_lower(text(field.name_string())), text(field.value()));
  }
  return request;
}

Response run_handler(const Route& route, const ServerState& state, const Request& request) {
  try {
    return route.handler(state, request);
  } catch (const std::exception& e) {
    logger("nusk_lib::server")->error("Handler of {} failed: {}", route.path, e.what());
    return text_answer(500, "Internal server error");
  }
}

// The connection slots of one kind of peer: the server's own user, or every other user.
struct Pool {
  std::size_t limit;
  std::atomic<std::size_t> open{0};  // sessions alive
};

struct Context {
  Context(std::shared_ptr<const ServerState> s, std::uint16_t p, asio::thread_pool::executor_type h,
          const ServeOptions& options)
      : state(std::move(s)),
        port(p),
        handlers(std::move(h)),
        header_time(options.header_timeout),
        other_header_time(options.other_user_header_timeout),
        body_idle_time(options.body_idle_timeout),
        body_base_time(options.body_base_time),
        body_bytes_per_second(std::max<std::uint64_t>(1, options.body_bytes_per_second)),
        own{std::max<std::size_t>(1, options.max_connections)},
        others{options.max_other_user_connections} {}

  std::shared_ptr<const ServerState> state;
  std::uint16_t port;
  asio::thread_pool::executor_type handlers;
  std::chrono::milliseconds header_time;
  std::chrono::milliseconds other_header_time;
  std::chrono::milliseconds body_idle_time;
  std::chrono::milliseconds body_base_time;
  std::uint64_t body_bytes_per_second;
  Pool own;
  Pool others;
};

// Holds one of the counted connection slots of a pool for the life of a session.
struct Slot {
  std::shared_ptr<Context> ctx;
  Pool* pool;
  bool own_user;
  Slot(std::shared_ptr<Context> c, Pool* p, bool own) : ctx(std::move(c)), pool(p), own_user(own) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { --pool->open; }
};

// Runs the route's handler on the handler pool; the session resumes on its own strand.
asio::awaitable<Response> run_on_pool(const Context& ctx, const Route& route,
                                      const Request& request) {
  co_return co_await asio::co_spawn(
      ctx.handlers,
      [&]() -> asio::awaitable<Response> { co_return run_handler(route, *ctx.state, request); },
      asio::use_awaitable);
}

// The token guard's refusal of `request`, or none, asked on the handler pool: the token lock
// waits there while an ingest holds it, never on a listener's thread.
asio::awaitable<std::optional<Response>> token_refusal_on_pool(const Context& ctx,
                                                               const Request& request) {
  co_return co_await asio::co_spawn(
      ctx.handlers,
      [&]() -> asio::awaitable<std::optional<Response>> {
        co_return token_refusal(*ctx.state->token, request);
      },
      asio::use_awaitable);
}

// How long a whole body of `bytes` may take to arrive: a base time and a floor on the rate.
std::chrono::milliseconds body_time(const Context& ctx, std::uint64_t bytes) {
  // Bodies are at most BODY_LIMIT bytes, so the product stays far from overflowing.
  return ctx.body_base_time + std::chrono::milliseconds(bytes * 1000 / ctx.body_bytes_per_second);
}

bool expects_continue(const Request& request) {
  const auto expect = request.header("expect");
  return expect && ascii_lower(*expect) == "100-continue";
}

// Stops sending and reads what the peer still sends, for a bounded time and amount.
asio::awaitable<void> drain(beast::tcp_stream& stream) {
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(DRAIN_TIME);
  std::vector<char> scratch(64 * 1024);
  for (std::uint64_t total = 0; !ec && total < DRAIN_BYTES;) {
    total += co_await stream.async_read_some(asio::buffer(scratch),
                                             asio::redirect_error(asio::use_awaitable, ec));
  }
  stream.socket().close(ec);
}

asio::awaitable<void> write_answer(beast::tcp_stream& stream, unsigned version, bool keep_alive,
                                   Response response, error_code& ec) {
  stream.expires_after(WRITE_TIME);
  http::response<http::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(response.status));
  for (auto& [name, value] : response.headers) res.set(name, value);
  res.body() = std::move(response.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  stream.expires_never();
}

// Reads the rest of a request whose header `full` holds, waiting at most the idle time for
// each piece of the body and in all at most the body time of its declared length (of what has
// arrived so far, for a body without one): a body trickled in under the idle time is still cut.
asio::awaitable<void> read_body(const Context& ctx, beast::tcp_stream& stream,
                                beast::flat_buffer& buffer,
                                http::request_parser<http::string_body>& full, error_code& ec) {
  const auto began = std::chrono::steady_clock::now();
  const auto declared = full.content_length();
  while (!ec && !full.is_done()) {
    const auto deadline = began + body_time(ctx, declared ? *declared : full.get().body().size());
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      ec = beast::error::timeout;
      break;
    }
    stream.expires_after(std::min<std::chrono::steady_clock::duration>(ctx.body_idle_time, left));
    co_await http::async_read_some(stream, buffer, full,
                                   asio::redirect_error(asio::use_awaitable, ec));
  }
  stream.expires_never();
}

asio::awaitable<void> session(beast::tcp_stream stream, std::shared_ptr<Slot> slot) {
  const Context* ctx = slot->ctx.get();
  const bool own_user = slot->own_user;
  beast::flat_buffer buffer;
  error_code ec;
  for (;;) {
    http::request_parser<http::empty_body> head;
    // The routes that read a body apply the limit themselves. (Not boost::none: this Beast
    // compares a length with an empty optional as greater, and refuses every body.)
    head.body_limit(std::numeric_limits<std::uint64_t>::max());
    head.header_limit(HEADER_LIMIT);
    stream.expires_after(own_user ? ctx->header_time : ctx->other_header_time);
    co_await http::async_read_header(stream, buffer, head,
                                     asio::redirect_error(asio::use_awaitable, ec));
    stream.expires_never();
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
        ec == beast::error::timeout) {
      co_return;  // a timed-out stream is closed already
    }
    if (ec) {
      co_await write_answer(stream, 11, false, text_answer(400, "Bad request: " + ec.message()),
                            ec);
      co_await drain(stream);
      co_return;
    }
    const unsigned version = head.get().version();
    const bool wants_keep_alive = head.get().keep_alive();
    Request request = to_request(head.get());
    Routed routed = route_request(request, ctx->port);
    bool body_done = head.is_done();
    Response response;
    if (!own_user && !(routed.route && routed.route->any_user)) {
      routed.route = nullptr;
      routed.cors = false;
      response = text_answer(403, OTHER_USER);
    } else if (!routed.route) {
      response = std::move(routed.answer);
    } else if (routed.route->inline_answer) {
      response = run_handler(*routed.route, *ctx->state, request);
    } else if (!routed.route->reads_body) {
      response = co_await run_on_pool(*ctx, *routed.route, request);
    } else if (!is_json_content_type(request)) {
      response = text_answer(415, EXPECTED_JSON);
    } else if (head.content_length() && *head.content_length() > BODY_LIMIT) {
      response = text_answer(413, "Failed to buffer the request body: length limit exceeded");
    } else if (auto refused = co_await token_refusal_on_pool(*ctx, request)) {
      // Every route with a body is a guarded one: no body is read for a client without the
      // token.
      response = std::move(*refused);
    } else {
      if (!body_done && version >= 11 && expects_continue(request)) {
        http::response<http::empty_body> proceed{http::status::continue_, version};
        stream.expires_after(WRITE_TIME);
        co_await http::async_write(stream, proceed, asio::redirect_error(asio::use_awaitable, ec));
        stream.expires_never();
        if (ec) co_return;
      }
      http::request_parser<http::string_body> full(std::move(head));
      full.body_limit(BODY_LIMIT);
      co_await read_body(*ctx, stream, buffer, full, ec);
      body_done = full.is_done();
      if (ec == http::error::body_limit) {
        response = text_answer(413, "Failed to buffer the request body: length limit exceeded");
      } else if (ec == asio::error::eof || ec == http::error::end_of_stream ||
                 ec == http::error::partial_message || ec == asio::error::connection_reset ||
                 ec == beast::error::timeout) {
        co_return;  // the client went away or stalled; nobody is left to answer
      } else if (ec) {
        response = text_answer(400, "Failed to buffer the request body: " + ec.message());
      } else {
        request.body = std::move(full.get().body());
        response = co_await run_on_pool(*ctx, *routed.route, request);
      }
    }
    apply_cors(response, routed.cors);
    const bool keep_alive = wants_keep_alive && body_done;
    co_await write_answer(stream, version, keep_alive, std::move(response), ec);
    if (ec) co_return;
    if (!keep_alive) {
      if (body_done) {
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      } else {
        co_await drain(stream);
      }
      co_return;
    }
  }
}

bool is_transient(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec.value() == ENFILE;
}

// Accepts until the acceptor fails; the error text, or none when it was closed.
asio::awaitable<std::optional<std::string>> accept_loop(tcp::acceptor& acceptor,
                                                        std::shared_ptr<Context> ctx) {
  auto& io = static_cast<asio::io_context&>(acceptor.get_executor().context());
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(
        asio::make_strand(io), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return std::nullopt;
    if (ec && is_transient(ec)) {
      // Out of descriptors and the like pass; the listener goes on after a pause.
      logger("nusk_lib::server")->warn("Accept failed: {}", ec.message());
      asio::steady_timer pause(io, std::chrono::seconds(1));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (ec) co_return ec.message();
    // The peer's owner is asked once, at accept (its socket is there until it closes it), so
    // that connections of other users only ever take slots of their own pool and can never
    // crowd out the owner's.
    const bool own = peer_is_own_user(socket.native_handle());
    Pool& pool = own ? ctx->own : ctx->others;
    if (pool.open.fetch_add(1) >= pool.limit) {  // both listeners count into the same pools
      --pool.open;
      socket.close(ec);  // refused at once: the slots are taken
      continue;
    }
    auto slot = std::make_shared<Slot>(ctx, &pool, own);
    asio::co_spawn(socket.get_executor(),
                   session(beast::tcp_stream(std::move(socket)), std::move(slot)), asio::detached);
  }
}

// open, bind and listen with SO_REUSEADDR: on Linux it lets the port be bound again while
// connections of an earlier run sit in TIME_WAIT, and never lets two listeners share it, so a
// port that another program holds still fails the bind.
error_code listen_on(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

}  // namespace

std::expected<void, std::string> run_ingest_server(std::shared_ptr<const ServerState> state,
                                                   const ServeOptions& options) {
  if (!state || !state->db || !state->token) {
    return std::unexpected(std::string("database not initialized"));
  }
  const auto log = logger("nusk_lib::server");
  const unsigned threads = std::max(1u, options.threads);
  asio::io_context io(static_cast<int>(threads));

  tcp::acceptor v4(io);
  if (auto ec = listen_on(v4, {asio::ip::make_address_v4("127.0.0.1"), options.port})) {
    return std::unexpected(
        fmt::format("Failed to bind to 127.0.0.1:{}: {}", options.port, ec.message()));
  }
  const std::uint16_t port = v4.local_endpoint().port();
  tcp::acceptor v6(io);
  const auto v6_error = listen_on(v6, {asio::ip::make_address_v6("::1"), port});
  if (v6_error) {
    log->warn("IPv6 loopback unavailable ({}), listening on http://127.0.0.1:{} only",
              v6_error.message(), port);
  } else {
    log->info("Nusk HTTP server listening on http://127.0.0.1:{} and http://[::1]:{}", port, port);
  }
  // Declared after `io` so that it goes first: queued handlers own sessions whose sockets
  // need io's services while they close.
  asio::thread_pool handlers(HANDLER_THREADS);
  const auto ctx = std::make_shared<Context>(state, port, handlers.get_executor(), options);
  if (options.on_listening) options.on_listening(port);

  std::mutex ended_mutex;
  bool ended = false;
  std::optional<std::string> failure;
  auto listener_done = [&](std::string label) {
    return [&, label](std::exception_ptr thrown, std::optional<std::string> error) {
      if (thrown) error = "listener ended unexpectedly";
      {
        std::lock_guard lock(ended_mutex);
        if (!ended && error) failure = label + *error;
        ended = true;
      }
      io.stop();  // either listener ending ends the server
    };
  };
  asio::co_spawn(io, accept_loop(v4, ctx),
                 listener_done(v6_error ? "Server error: " : "Server error (IPv4): "));
  if (!v6_error) asio::co_spawn(io, accept_loop(v6, ctx), listener_done("Server error (IPv6): "));

  std::stop_callback on_stop(options.stop, [&io] { io.stop(); });
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& worker : workers) worker.join();
  handlers.stop();
  handlers.join();
  if (failure) return std::unexpected(*failure);
  return {};
}

}  // namespace nusk::server
