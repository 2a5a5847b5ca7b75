/*
 * Runs the HTTP client against fake servers inside the test process, and checks the status,
 * charset and endpoint helpers by direct calls. A typical client test scripts replies by path,
 * opens or sends a request under short limits, then compares the result with what the server
 * recorded. The server's record matters most in the credential and redirect tests, where a failed
 * result alone would not show that nothing was sent. Tests of a time limit lower it and pace the
 * server so that only that limit can run out.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "fake_http.hpp"
#include "http/client.hpp"
#include "http/endpoints.hpp"
#include "http/status.hpp"
#include "http/text.hpp"

namespace nusk::http {
namespace {

using std::chrono::milliseconds;
using testing::FakeHttpServer;
using testing::Reply;

// Generous enough for a loaded machine; the limit tests tighten what they test.
Limits quick_limits() {
  Limits limits;
  limits.connect = milliseconds(5000);
  limits.total = milliseconds(5000);
  limits.idle = milliseconds(5000);
  limits.max_redirects = 3;
  // stream_total keeps its default of one hour, so only a test that lowers it can run into it.
  return limits;
}

// The location goes out exactly as given, so a caller can pass a path, an address without a scheme
// or a whole URL.
Reply redirect_to(const std::string& location) {
  Reply reply = Reply::text(302, "moved");
  reply.headers.push_back({"Location", location});
  return reply;
}

TEST(HttpClient, SendsAndReadsWholeBodies) {
  FakeHttpServer server;
  server.script("/data", {Reply::text(201, "hello", "text/plain; charset=utf-8")});
  Client client(quick_limits());
  Request request;
  request.method = "POST";
  request.url = server.base_url() + "/data?x=1";
  request.headers = {{"X-Title", "Nusk"}};
  request.body = R"({"a":1})";
  auto response = client.send(request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "hello");
  // The name is asked for in capitals to show that the lookup ignores case.
  EXPECT_EQ(response->header("CONTENT-TYPE"), "text/plain; charset=utf-8");
  // The reply carries no such header, which is the absent case of printable_header.
  EXPECT_EQ(response->printable_header("content-encoding"), "unknown");
  const auto seen = server.requests_to("/data");
  // An assertion that stops the test, because the lines below index the first element.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/data?x=1");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  // The request set no Content-Type of its own, so this one was supplied by the client for the
  // body.
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("x-title"), "Nusk");
}

TEST(HttpClient, FollowsRedirectsUpToTheLimit) {
  FakeHttpServer server;
  server.script("/a", {redirect_to("/b")});
  server.script("/b", {Reply::text(200, "there")});
  // The single scripted reply has to answer every request to the path, or the loop would end
  // before the limit of three.
  server.script("/loop", {redirect_to("/loop")});
  Client client(quick_limits());
  auto response = client.send({.url = server.base_url() + "/a"});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body, "there");
  // The Location was only a path, so the final URL shows it resolved against the server's address.
  EXPECT_EQ(response->final_url, server.base_url() + "/b");

  auto looping = client.send({.url = server.base_url() + "/loop"});
  ASSERT_FALSE(looping);
  EXPECT_NE(looping.error().find("redirect"), std::string::npos) << looping.error();
  EXPECT_EQ(server.count_to("/loop"), 4u);  // the first request and three redirects
}

TEST(HttpClient, StreamsPiecesAsTheyArrive) {
  FakeHttpServer server;
  // The 30 ms gaps keep the events apart on the wire. TCP has no message boundaries, so without
  // them several could arrive as one piece and the exact comparison below would fail.
  server.script("/s", {Reply::events({"one\n", "two\n", "three\n"}, milliseconds(30))});
  Client client(quick_limits());
  auto stream = client.open({.url = server.base_url() + "/s", .stream = true});
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ(stream->head().status, 200);
  EXPECT_EQ(stream->head().header("content-type"), "text/event-stream");
  std::vector<std::string> pieces;
  for (;;) {
    auto piece = stream->next();
    ASSERT_TRUE(piece) << piece.error();
    if (piece->event == Stream::Event::End) break;
    pieces.push_back(piece->bytes);
  }
  EXPECT_EQ(pieces, (std::vector<std::string>{"one\n", "two\n", "three\n"}));
  // End is lasting: a further call answers it again instead of waiting or failing.
  EXPECT_EQ(stream->next()->event, Stream::Event::End);
}

TEST(HttpClient, StreamsOutliveTheTotalLimitButNotTheIdleOne) {
  FakeHttpServer server;
  // Eight pieces 100 ms apart: 0.8 s in all, past the 0.6 s total limit, each gap within the
  // 400 ms idle limit.
  std::vector<std::string> pieces(8, "x");
  server.script("/long", {Reply::events(pieces, milliseconds(100))});
  Reply stalled = Reply::events({"first", "late"}, milliseconds(0));
  // Only the second piece is held back. Its 1500 ms exceed the 400 ms idle limit, while the head
  // and the first piece arrive in time.
  stalled.body[1].delay = milliseconds(1500);
  server.script("/stall", {stalled});
  Limits limits = quick_limits();
  limits.total = milliseconds(600);
  limits.idle = milliseconds(400);
  Client client(limits);

  auto stream = client.open({.url = server.base_url() + "/long", .stream = true});
  ASSERT_TRUE(stream) << stream.error();
  auto body = stream->read_all();
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, "xxxxxxxx");

  auto stalling = client.open({.url = server.base_url() + "/stall", .stream = true});
  ASSERT_TRUE(stalling) << stalling.error();
  auto first = stalling->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes, "first");
  auto late = stalling->next();
  ASSERT_FALSE(late);
  // The text names the idle limit, which tells this failure apart from one by the total limit of
  // 600 ms.
  EXPECT_EQ(late.error(), "operation timed out: nothing received for 400 ms");
}

TEST(HttpClient, WholeRequestsStopAtTheTotalLimit) {
  FakeHttpServer server;
  server.script("/hang", {Reply::hanging()});
  Limits limits = quick_limits();
  limits.total = milliseconds(600);
  Client client(limits);
  // The request is not a stream, so the total limit of 600 ms applies and bounds the wait for a
  // reply that never comes.
  auto response = client.send({.url = server.base_url() + "/hang"});
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().find("timed out"), std::string::npos) << response.error();
}

TEST(HttpClient, CancellationEndsAWaitAtOnce) {
  FakeHttpServer server;
  Reply reply = Reply::events({"start", "never"}, milliseconds(0));
  reply.body[1].delay = milliseconds(60'000);
  server.script("/s", {reply});
  Limits limits = quick_limits();
  // With both the piece and the idle limit a minute away, only the stop token can end the wait
  // within the five seconds allowed below.
  limits.idle = milliseconds(60'000);
  Client client(limits);
  auto stream = client.open({.url = server.base_url() + "/s", .stream = true});
  ASSERT_TRUE(stream) << stream.error();
  std::stop_source stop;
  EXPECT_EQ(stream->next(stop.get_token())->bytes, "start");
  // The future must stay in a variable: the destructor of one from std::async waits for its task,
  // so a discarded one would fire the token before the wait even began.
  auto canceller = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(milliseconds(100));
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto piece = stream->next(stop.get_token());
  // Cancellation comes from next as an event, not as an error, so the result holds a value here.
  ASSERT_TRUE(piece);
  EXPECT_EQ(piece->event, Stream::Event::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(5000));
  // No token is passed this time, yet the answer stays Cancelled because the stream remembers how
  // it ended.
  EXPECT_EQ(stream->next()->event, Stream::Event::Cancelled);
}

TEST(HttpClient, ReportsBrokenTransfers) {
  FakeHttpServer server;
  Reply dropped = Reply::events({"part"}, milliseconds(0));
  dropped.drop = true;
  server.script("/drop", {dropped});
  server.script("/big", {Reply::text(200, std::string(5000, 'b'))});
  Client client(quick_limits());

  auto stream = client.open({.url = server.base_url() + "/drop", .stream = true});
  ASSERT_TRUE(stream) << stream.error();
  auto body = stream->read_all();
  // The piece that was sent before the break is not handed over as if it were the whole body.
  EXPECT_FALSE(body);

  // The body of 5000 bytes is over the bound of 4096, so the read fails instead of returning a
  // shortened body.
  auto big = client.send({.url = server.base_url() + "/big", .max_body_bytes = 4096});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "response body exceeds 4096 bytes");

  // A port nobody listens on.
  std::string closed;
  {
    // The server is destroyed at the end of this block, which gives up its port while the address
    // lives on in the string outside.
    FakeHttpServer gone;
    closed = gone.base_url();
  }
  auto refused = client.send({.url = closed + "/x"});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
  // What lies beneath: the kind of failure and the system's error.
  auto traced = client.open_traced({.url = closed + "/x"});
  ASSERT_FALSE(traced);
  // The same text, but for the time the system took to refuse ("after 0 ms", "after 4 ms").
  const auto timeless = [](const std::string& text) {
    return std::regex_replace(text, std::regex(R"(after \d+ ms)"), "after N ms");
  };
  EXPECT_EQ(timeless(traced.error().text), timeless(refused.error()));
  EXPECT_TRUE(traced.error().connection);
  EXPECT_FALSE(traced.error().timeout);
  // No server took the request, but it was built and a connection was tried, so a second attempt
  // could succeed and the flag is true.
  EXPECT_TRUE(traced.error().transmitted);
  // The cause is looked for anywhere in the list, since libcurl's name for the failure may stand
  // before the system's description.
  EXPECT_NE(
      std::find(traced.error().causes.begin(), traced.error().causes.end(), "Connection refused"),
      traced.error().causes.end())
      << traced.error().text;
  // Refused before anything was sent: no cause, and nothing a second try could mend.
  auto unsent = client.open_traced({.url = "http://192.0.2.1/v1", .carries_secret = true});
  ASSERT_FALSE(unsent);
  EXPECT_FALSE(unsent.error().transmitted);
  EXPECT_TRUE(unsent.error().causes.empty());
}

TEST(HttpClient, CredentialsTravelOnlyOverTlsOrLoopback) {
  struct Case {
    const char* url;
    bool allowed;
  };
  // Two hosts only look like loopback: a name that begins with a loopback address and a number
  // that merely begins with 127. A comparison by prefix would let both through. The whole 127
  // block counts as loopback, and the ftp case shows that a loopback host does not excuse another
  // scheme.
  const Case cases[] = {
      {"https://api.openai.com/v1/models", true},
      {"http://127.0.0.1:11434/api/chat", true},
      {"http://127.8.9.10/x", true},
      {"http://localhost:8080/x", true},
      {"http://[::1]:8080/x", true},
      {"http://api.openai.com/v1/models", false},
      {"http://10.0.0.1/x", false},
      {"http://127.0.0.1.example.com/x", false},
      {"http://1270.0.0.1/x", false},
      {"ftp://127.0.0.1/x", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_secret_transport(c.url).has_value(), c.allowed) << c.url;
  }
  // The message holds the host alone, without scheme or path.
  EXPECT_EQ(check_secret_transport("http://api.example.com/v1").error(),
            "Refusing to send an API key to api.example.com without HTTPS");

  Client client(quick_limits());
  // The same rule reached through send. The host lies in a range reserved for documentation, so no
  // real service is involved.
  auto refused = client.send({.url = "http://192.0.2.1/v1", .carries_secret = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Refusing to send an API key to 192.0.2.1 without HTTPS");

  // A keyed request is not redirected off TLS, not even from loopback.
  FakeHttpServer server;
  server.script("/a", {redirect_to("/b")});
  server.script("/b", {Reply::text(200, "leaked")});
  auto redirected = client.send({.url = server.base_url() + "/a", .carries_secret = true});
  EXPECT_FALSE(redirected);
  // The count shows that the redirect's target was never contacted, which the failed result alone
  // would not prove.
  EXPECT_EQ(server.count_to("/b"), 0u);
}

TEST(HttpClient, CredentialsNeverFollowARedirectToAnotherOrigin) {
  FakeHttpServer elsewhere;
  elsewhere.script("/x", {Reply::text(200, "caught")});
  const std::string other = elsewhere.base_url();
  FakeHttpServer provider;
  struct Case {
    std::string location;
    std::string origin;  // named in the refusal
  };
  // Each location differs from the provider's origin in scheme, host or port, the last one by
  // nothing but a port one higher. The refusal spells out default ports: 443 for https, and 80 for
  // the address without a scheme, which takes http from the request it answers.
  const Case cases[] = {
      {other + "/x", other},
      {"https://api.example.org/v1", "https://api.example.org:443"},
      {"//api.example.org/v1", "http://api.example.org:80"},
      {"http://127.0.0.1:" + std::to_string(provider.port() + 1) + "/x",
       "http://127.0.0.1:" + std::to_string(provider.port() + 1)},
  };
  // Three header names, because the refusal must depend on carries_secret and not on a list of
  // known credential headers.
  const Header credentials[] = {
      {"x-api-key", "sk-ant"}, {"Authorization", "Bearer sk"}, {"Cookie", "session=1"}};
  Client client(quick_limits());
  for (const auto& c : cases) {
    for (const auto& credential : credentials) {
      // Four locations times three credentials make twelve rounds; the trace tells which one
      // failed.
      SCOPED_TRACE(c.location + " " + credential.name);
      // Scripted anew in each round so that the redirect leads to the location of the current
      // case.
      provider.script("/v1/messages", {redirect_to(c.location)});
      Request request{.method = "POST", .url = provider.base_url() + "/v1/messages"};
      request.headers = {credential};
      request.body = "{}";
      request.carries_secret = true;
      auto response = client.send(request);
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error(),
                "Refusing to follow a redirect to " + c.origin + " with a credential");
    }
  }
  // This has to come before the request below, which does reach the other server.
  EXPECT_TRUE(elsewhere.requests().empty());
  // Without a credential the same redirect is followed.
  provider.script("/open", {redirect_to(other + "/x")});
  auto plain = client.send({.url = provider.base_url() + "/open"});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->body, "caught");
}

TEST(HttpClient, StreamsEndAtTheirWholeLimitAndBodiesCanBeCutShort) {
  FakeHttpServer server;
  Reply trickle = Reply::events({"x"}, milliseconds(20));
  // The piece repeats every 20 ms without end, so neither the idle limit of 400 ms nor the end of
  // a body can finish the read; only the 600 ms bound can.
  trickle.endless = true;
  server.script("/forever", {trickle});
  Limits limits = quick_limits();
  limits.idle = milliseconds(400);
  limits.stream_total = milliseconds(600);
  Client client(limits);

  // Bytes keep coming well within the idle limit, yet the whole stream is bounded.
  auto stream = client.open({.url = server.base_url() + "/forever", .stream = true});
  ASSERT_TRUE(stream) << stream.error();
  auto body = stream->read_all();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), "operation timed out: the response took longer than 600 ms");

  // read_up_to takes what it asked for and leaves the rest unread.
  auto again = client.open({.url = server.base_url() + "/forever", .stream = true});
  ASSERT_TRUE(again) << again.error();
  auto head = again->read_up_to(3);
  ASSERT_TRUE(head) << head.error();
  // Each event is one byte, so three of them fill the request exactly.
  EXPECT_EQ(*head, "xxx");
  // Cutting the body short abandons the transfer, so the stream reports Cancelled and not End,
  // although no token fired.
  EXPECT_EQ(again->next()->event, Stream::Event::Cancelled);

  // A fired token ends read_all at once.
  auto third = client.open({.url = server.base_url() + "/forever", .stream = true});
  ASSERT_TRUE(third) << third.error();
  std::stop_source stop;
  auto canceller = std::async(std::launch::async, [&] {
    // Firing at 100 ms leaves a wide margin before the 600 ms bound, so the error below is the
    // cancellation and not a timeout.
    std::this_thread::sleep_for(milliseconds(100));
    stop.request_stop();
  });
  auto cancelled = third->read_all(stop.get_token());
  ASSERT_FALSE(cancelled);
  // Where next reports an event, read_all fails, so a partial body cannot be taken for a whole
  // one.
  EXPECT_EQ(cancelled.error(), CANCELLED);
}

TEST(HttpClient, RefusesHeaderValuesThatWouldSplitTheRequest) {
  FakeHttpServer server;
  Client client(quick_limits());
  Request request{.url = server.base_url() + "/x"};
  // The line break would end the Authorization line and turn the rest of the value into a header
  // of its own.
  request.headers = {{"Authorization", "Bearer abc\r\nX-Injected: 1"}};
  auto response = client.send(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "invalid header value for Authorization");
  // The error names the header but leaves out its value, which may be a credential and would
  // otherwise spread with the message.
  EXPECT_EQ(response.error().find("abc"), std::string::npos);
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpStatus, WritesCodeAndReason) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(200), "200 OK");
  // A code without a known reason still gets a text, with a placeholder after the number.
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  // 299 and 300 sit on either side of the upper edge of the success range.
  EXPECT_TRUE(is_success(299));
  EXPECT_FALSE(is_success(300));
}

TEST(HttpText, DecodesByTheCharsetOfTheContentType) {
  struct Case {
    const char* content_type;
    std::string body;
    std::string text;
  };
  // The byte E9 is an accented e in ISO-8859-1, while UTF-8 needs C3 A9 for it. With no charset or
  // an unknown one the body is read as UTF-8, and a malformed byte becomes U+FFFD. One literal is
  // split after its escape because a hex escape takes every hex digit that follows, b included.
  const Case cases[] = {
      {"text/html; charset=ISO-8859-1", "caf\xE9", "caf\u00e9"},
      {"text/html; charset=\"utf-8\"", "caf\xC3\xA9", "caf\u00e9"},
      {"text/plain",
       "a\xFF"
       "b",
       "a\uFFFDb"},
      {"text/plain; charset=no-such-set", "ok\xC3\xA9", "ok\u00e9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_text(c.body, c.content_type), c.text) << c.content_type;
  }
  EXPECT_EQ(decode_text("plain", std::nullopt), "plain");
  // The parameter's name is matched without case, and its value ends at the next semicolon.
  EXPECT_EQ(charset_of("text/html; Charset=windows-1252; q=1"), "windows-1252");
  EXPECT_EQ(charset_of("text/html"), std::nullopt);
}

TEST(HttpEndpoints, DefaultsAreTheRealServices) {
  // Holds only while nothing in the test process has replaced the endpoints, since this reads the
  // shared value.
  const auto& e = default_endpoints();
  EXPECT_EQ(e.openai, "https://api.openai.com");
  EXPECT_EQ(e.anthropic, "https://api.anthropic.com");
  EXPECT_EQ(e.openrouter, "https://openrouter.ai");
  EXPECT_EQ(e.ollama_chat, "http://localhost:11434");
  EXPECT_EQ(e.ollama_numeric, "http://127.0.0.1:11434");
  EXPECT_EQ(Endpoints::all_at("http://127.0.0.1:9").anthropic, "http://127.0.0.1:9");
}

}  // namespace
}  // namespace nusk::http
