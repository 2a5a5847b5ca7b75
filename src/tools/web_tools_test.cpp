/*
 * Drives the web page reader and the web search through the tool interface against a local fake
 * HTTP server, then checks the text and address routines directly, without a server. In the
 * fixture's cases a call returns one string, either JSON text or a plain error sentence, and the
 * cases compare that string or its parsed form. Loopback is normally refused, so a case reaches
 * its server only through an address built by the fixture, which opens that server's port first.
 * That opening and the endpoint override last until the fixture's teardown clears them.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "fake_http.hpp"
#include "tools/testing.hpp"
#include "tools/text_util.hpp"
#include "tools/web_text.hpp"

namespace nusk::tools {
namespace {

using nusk::testing::FakeHttpServer;
using nusk::testing::Reply;

class WebTools : public testing::ToolsTest {
 protected:
  // Both overrides are set through free functions and not held by the fixture object, so without
  // this reset a port opened in one case could still be reachable in the next.
  void TearDown() override {
    allow_loopback_port_for_tests(std::nullopt);
    set_web_endpoints_for_tests(std::nullopt);
  }
  // The server's address in a form the textual check lets through ("127.1"), reachable only
  // through the test switch.
  std::string allowed(const FakeHttpServer& server, const std::string& path) {
    // The switch takes one optional port, so with two servers in a case only the one last passed
    // here is meant to be reachable. The redirect case depends on this.
    allow_loopback_port_for_tests(server.port());
    return "http://127.1:" + std::to_string(server.port()) + path;
  }
  nlohmann::json page(const std::string& url, nlohmann::json extra = nlohmann::json::object()) {
    // Written after the extra arguments are taken, so it replaces a "url" among them.
    extra["url"] = url;
    auto text = call("read_web_page", extra);
    // With exceptions off, a plain error sentence becomes a discarded value instead of a throw,
    // and the check below prints the sentence itself.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << text;
    return parsed;
  }
};

// The addresses use the port of a live server that would answer 200, so an address that slipped
// through would show up as page text and as a recorded request, not as a failed connection.
TEST_F(WebTools, LocalAddressesAreNeverReached) {
  FakeHttpServer server;
  server.route("/", [](const auto&) { return Reply::text(200, "local secret"); });
  const std::string port = std::to_string(server.port());
  const std::string blocked = "Error: Private or local IP addresses are not allowed.";
  const std::pair<std::string, std::string> urls[] = {
      {"http://127.0.0.1:" + port + "/", blocked},
      {"http://LOCALHOST:" + port + "/", "Error: Local/private hosts are not allowed."},
      {"http://user@localhost:8080/", "Error: Local/private hosts are not allowed."},
      {"http://127.1:" + port + "/", blocked},
      {"http://2130706433:" + port + "/", blocked},
      {"http://[::ffff:127.0.0.1]:" + port + "/", blocked},
      {"http://0x7f.0.0.1:" + port + "/", blocked},
      {"ftp://example.com/", "Error: Only http:// and https:// URLs are supported."},
  };
  for (const auto& [url, expected] : urls)
    EXPECT_EQ(call("read_web_page", {{"url", url}}), expected) << url;
  // A name that resolves to loopback either fails to resolve or is refused once connected.
  auto dotted = call("read_web_page", {{"url", "http://localhost.:" + port + "/"}});
  // Which of the two happens depends on the resolver of the machine, so only the start of the
  // failure text is fixed.
  EXPECT_TRUE(dotted == blocked || dotted.starts_with("Web page request failed: ")) << dotted;

  // A redirect from an allowed server to another local one is refused at its connection.
  FakeHttpServer first;
  first.route("/go", [&](const auto&) {
    Reply r;
    r.status = 302;
    r.headers = {{"Location", "http://127.0.0.1:" + port + "/"}};
    r.body = {{std::chrono::milliseconds(0), ""}};
    return r;
  });
  // Only the port of the first server is open here. The first request therefore succeeds, and the
  // refusal can only come from following the Location header to the other port.
  EXPECT_EQ(call("read_web_page", {{"url", allowed(first, "/go")}}), blocked);
  // Covers the whole case: neither the listed addresses nor the redirect produced a request.
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(WebTools, ACancelledCallStopsItsTransfer) {
  FakeHttpServer server;
  Reply endless = Reply::events({"<html><title>t</title>"}, std::chrono::milliseconds(20));
  // The reply does not finish by itself, so a prompt return of the tool must come from the stop
  // request.
  endless.endless = true;
  server.script("/slow", {endless});
  std::stop_source stop;
  // Built before the thread starts, so the port is already open when the reader connects.
  const nlohmann::json args = {{"url", allowed(server, "/slow")}};
  // The call blocks until the transfer ends, hence the second thread. The future is declared after
  // the server, the stop source and the arguments, so it is destroyed first, and its destructor
  // waits for the thread that still uses them.
  auto reading = std::async(std::launch::async, [&] {
    return execute_tool(registry, "read_web_page", args, context, stop.get_token());
  });
  // Waits up to 5 seconds (500 steps of 10 ms) for the request to arrive. A stop before that would
  // not interrupt a body, which is what the expected message is about.
  for (int i = 0; i < 500 && server.count_to("/slow") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the body is coming
  stop.request_stop();
  ASSERT_EQ(reading.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(reading.get(), "Failed to read web page body: request cancelled");
}

TEST_F(WebTools, PageTextTitleBudgetAndRedirects) {
  FakeHttpServer server;
  // Mixed-case tags check that matching ignores case. Script and style contents vanish, the
  // unclosed style swallows the rest of the page, and the title is also part of the content. Text
  // parted only by markup gets a space, which gives "A & B Hello world".
  server.route("/html", [](const auto&) {
    return Reply::text(200,
                       "<HTML><head><TITLE>A &amp; B</TITLE><style>p{}</style></head><body>"
                       "<script>x</script>Hello<SCRIPT>y</SCRIPT> <p>world</p><style>never closed",
                       "text/html; charset=UTF-8");
  });
  // Plain text has its whitespace collapsed but keeps its entities: "&amp;" must come back
  // unchanged.
  server.route("/plain", [](const auto&) { return Reply::text(200, "a  &amp;\n b"); });
  // This content type is not treated as HTML, so tags and entities are kept although the body
  // looks like a page.
  server.route("/xhtml", [](const auto&) {
    return Reply::text(200, "<HTML>up &amp; case</HTML>", "application/xhtml+xml");
  });
  // The single byte 0xE9 is not valid UTF-8 by itself. It must be converted by the charset of the
  // header to U+00E9 before it can stand in the JSON result.
  server.route("/latin", [](const auto&) {
    return Reply::text(200, std::string("caf\xe9"), "text/plain; charset=ISO-8859-1");
  });
  // One character more than the smallest limit of 1000, so the cut below removes exactly one.
  server.route("/long", [](const auto&) { return Reply::text(200, std::string(1001, 'x')); });
  server.route("/missing", [](const auto&) { return Reply::text(404, "no"); });
  // The relative Location stays on the same port, so this redirect is followed, unlike the one to
  // a second local server.
  server.route("/moved", [](const auto&) {
    Reply r;
    r.status = 301;
    r.headers = {{"Location", "/plain"}};
    r.body = {{std::chrono::milliseconds(0), ""}};
    return r;
  });

  auto html = page(allowed(server, "/html"));
  EXPECT_EQ(html["title"], "A & B");
  EXPECT_EQ(html["content"], "A & B Hello world");
  EXPECT_EQ(html["truncated"], false);
  EXPECT_EQ(page(allowed(server, "/plain"))["content"], "a &amp; b");
  EXPECT_EQ(page(allowed(server, "/xhtml"))["content"], "<HTML>up &amp; case</HTML>");
  EXPECT_EQ(page(allowed(server, "/latin"))["content"], "caf\u00e9");
  // A limit of 10 is raised to 1000: the result holds 1000 characters and then the truncation
  // mark.
  auto cut = page(allowed(server, "/long"), {{"max_chars", 10}});
  EXPECT_EQ(cut["content"], std::string(1000, 'x') + "\n\n[... truncated]");
  EXPECT_EQ(cut["truncated"], true);
  // The limit is a string here and is not taken as a number. If it were, 500 would be raised to
  // 1000 and the 1001 characters would be cut. The spaces around the address must be trimmed.
  auto exact = page("  " + allowed(server, "/long") + " ", {{"max_chars", "500"}});
  EXPECT_EQ(exact["truncated"], false);
  // The client writes the final address in its normal form (127.1 as 127.0.0.1).
  EXPECT_EQ(page(allowed(server, "/moved"))["url"],
            "http://127.0.0.1:" + std::to_string(server.port()) + "/plain");
  EXPECT_EQ(call("read_web_page", {{"url", allowed(server, "/missing")}}),
            "Web page fetch failed with HTTP status 404 Not Found");
  EXPECT_EQ(call("read_web_page", {{"url", " "}}), "Error: 'url' parameter is required.");
  // Compared as raw text because parsing would lose the layout: two-space indentation, with
  // "content" first in key order.
  const std::string text = call("read_web_page", {{"url", allowed(server, "/html")}});
  EXPECT_EQ(text.find("{\n  \"content\": "), 0u);
}

constexpr const char* RESULTS_PAGE = R"(<html><body>
<div><a rel="nofollow" class="result__a" href="//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.com%2Fa%2Bb+c&amp;rut=1">Example <b>A</b></a>
<a class="result__snippet" href="x">First &amp; best</a></div>
<div><a class="result__a" href="https://example.com/a+b c">Duplicate</a></div>
<div><a class="result__a" href="/relative">Relative</a><td class="result__snippet">Cell</td></div>
<div><a class="result__a" href="ftp://nope">Dropped</a></div>
<div><a class="result__a" href="https://empty.example/"><b></b></a></div>
<div><a class="result__a" href="https://two.example/">Two</a></div>
</body></html>)";

TEST_F(WebTools, SearchResultsFromTheResultsPage) {
  FakeHttpServer server;
  server.route("/html/", [](const auto&) { return Reply::text(200, RESULTS_PAGE, "text/html"); });
  const std::string base = allowed(server, "");
  // The first address receives the search request, the second completes relative result links, and
  // the third appears in the user agent.
  set_web_endpoints_for_tests(WebEndpoints{base, "https://main.example", "https://site.example"});

  // The limit of 25 is more than the page offers, so the count below shows the filtering and not
  // the limit.
  auto text = call("web_search", {{"query", "  solar panels é& "}, {"max_results", 25}});
  auto results = nlohmann::json::parse(text);
  ASSERT_EQ(results.size(), 3u) << text;
  EXPECT_EQ(results[0], (nlohmann::json{{"snippet", "First & best"},
                                        {"title", "Example A"},
                                        {"url", "https://example.com/a+b c"}}));
  EXPECT_EQ(results[1]["url"], "https://main.example/relative");
  EXPECT_EQ(results[1]["snippet"], "Cell");
  EXPECT_EQ(results[2]["url"], "https://two.example/");
  // Copied before the searches further down, so the count of one belongs to the first search.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The query is trimmed and then percent-encoded byte by byte: a space is %20, "é" is its two
  // UTF-8 bytes %C3%A9, and "&" is %26 so that it cannot start a new parameter.
  EXPECT_EQ(requests[0].target, "/html/?q=solar%20panels%20%C3%A9%26&kl=us-en");
  EXPECT_EQ(requests[0].header("user-agent"), "Nusk/0.3 (+https://site.example)");

  // A limit of 0 is raised to 1 and does not give an empty list.
  EXPECT_EQ(nlohmann::json::parse(call("web_search", {{"query", "x"}, {"max_results", 0}})).size(),
            1u);
  EXPECT_EQ(call("web_search", {{"query", "   "}}), "Error: 'query' parameter is required.");
  server.route("/html/", [](const auto&) { return Reply::text(403, "no"); });
  EXPECT_EQ(call("web_search", {{"query", "x"}}),
            "Web search failed with HTTP status 403 Forbidden");
  // A successful answer without any recognised link gives a sentence, not an empty JSON array.
  server.route("/html/", [](const auto&) { return Reply::text(200, "<p>other layout</p>"); });
  EXPECT_EQ(call("web_search", {{"query", "x"}}), "No web search results found.");
}

TEST(WebText, RoutinesAndUrlChecks) {
  // Decoded output is looked at again: "&amp;lt;" becomes "&lt;" and then "<", and in "&&#35;65;"
  // the decoded "#" completes "&#65;", which gives "A". A malformed number ends numeric decoding,
  // so the valid "&#65;" after "&#xZZ;" stays as written.
  const std::pair<const char*, const char*> html[] = {
      {"<b>Fish &amp; Chips</b>", "Fish & Chips"},
      {"a&lt;b&gt;c", "a<b>c"},
      {"x &#x41;&#66; y", "x AB y"},
      {"&#xZZ; &#65;", "&#xZZ; &#65;"},
      {"&amp;lt;", "<"},
      {"&#38;#65;", "A"},
      {"&&#35;65;", "A"},
  };
  for (const auto& [in, out] : html) EXPECT_EQ(html_to_text(in), out) << in;
  EXPECT_EQ(collapse_whitespace("\n  a \t b  "), "a b");

  const std::pair<const char*, const char*> refused[] = {
      {"http://10.1.2.3/", "Private or local IP addresses are not allowed."},
      {"http://172.31.0.1/", "Private or local IP addresses are not allowed."},
      {"http://192.168.1.1/", "Private or local IP addresses are not allowed."},
      {"http://169.254.1.1/", "Private or local IP addresses are not allowed."},
      {"http://0.0.0.0/", "Private or local IP addresses are not allowed."},
      {"http://[::1]/", "Private or local IP addresses are not allowed."},
      {"http://[fd00::1]/", "Private or local IP addresses are not allowed."},
      {"http://[fe80::1]/", "Private or local IP addresses are not allowed."},
      {"http://printer.local/", "Local/private hosts are not allowed."},
      {"http://a.localhost/", "Local/private hosts are not allowed."},
      {"http://[::1/", "Could not parse URL host."},
      {"http:///path", "Could not parse URL host."},
  };
  // The check returns the bare message, to which the tool's answer adds "Error: ", and no value
  // when the address passes.
  for (const auto& [url, message] : refused) EXPECT_EQ(validate_public_url(url), message) << url;
  for (const char* url : {"HTTPS://172.32.0.1/", "http://8.8.8.8/", "http://[2606:4700::1111]/",
                          "https://example.org/x"}) {
    EXPECT_EQ(validate_public_url(url), std::nullopt) << url;
  }
  // Shared, documentation and other special-purpose addresses are refused as written too.
  for (const char* url : {"http://100.64.0.1/", "http://203.0.113.5/", "http://[2001:db8::1]/",
                          "http://[::ffff:100.100.100.200]/"}) {
    EXPECT_EQ(validate_public_url(url), "Private or local IP addresses are not allowed.") << url;
  }
}

// The one rule behind every connection of the web tools: globally reachable unicast only.
TEST(WebText, OnlyGloballyReachableAddressesAreConnectedTo) {
  const std::pair<const char*, bool> table[] = {
      // IPv4: the special-purpose registry's blocks that are not globally reachable.
      {"0.1.2.3", false},
      {"10.0.0.1", false},
      {"100.64.0.1", false},
      {"100.100.100.200", false},
      {"100.127.255.255", false},
      {"127.0.0.1", false},
      {"169.254.169.254", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.0.0.1", false},
      {"192.0.0.255", false},
      {"192.0.2.1", false},
      {"192.168.1.1", false},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.51.100.7", false},
      {"203.0.113.5", false},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      // IPv4 neighbours of those blocks, and the registry's reachable anycast addresses.
      {"1.1.1.1", true},
      {"100.63.255.255", true},
      {"100.128.0.0", true},
      {"172.15.255.255", true},
      {"172.32.0.1", true},
      {"192.0.0.9", true},
      {"192.0.0.10", true},
      {"192.0.3.1", true},
      {"198.17.255.255", true},
      {"198.20.0.1", true},
      {"223.255.255.254", true},
      // IPv6 outside the global unicast space.
      {"::", false},
      {"::1", false},
      {"::10.0.0.1", false},
      {"::8.8.8.8", false},
      {"64:ff9b:1::1", false},
      {"100::1", false},
      {"fc00::1", false},
      {"fd12::1", false},
      {"fe80::1", false},
      {"fec0::1", false},
      {"ff02::1", false},
      // IPv6 special-purpose blocks inside it, and their reachable exceptions.
      {"2001::1", false},
      {"2001:2::1", false},
      {"2001:10::1", false},
      {"2001:db8::1", false},
      {"3fff::1", false},
      {"2001:1::1", true},
      {"2001:1::3", true},
      {"2001:1::4", false},
      {"2001:3::1", true},
      {"2001:4:112::1", true},
      {"2001:20::1", true},
      {"2001:200::1", true},
      {"2606:4700::1111", true},
      // IPv4 inside IPv6 forms is judged as IPv4.
      {"::ffff:127.0.0.1", false},
      {"::ffff:100.64.0.1", false},
      {"::ffff:192.0.0.1", false},
      {"::ffff:198.18.0.1", false},
      {"::ffff:240.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"64:ff9b::10.0.0.1", false},
      {"64:ff9b::100.100.100.200", false},
      {"64:ff9b::8.8.8.8", true},
      {"2002:a00:1::", false},
      {"2002:6464:64c8::", false},
      {"2002:808:808::", true},
      // Not an address at all.
      {"example.org", false},
      {"", false},
  };
  // Each address row goes through both the textual check and the socket address check, which must
  // agree; a new row therefore tests both.
  for (const auto& [text, global] : table) {
    EXPECT_EQ(is_global_address(text), global) << text;
    // The connection check, on the socket address a connection would use.
    sockaddr_storage storage{};
    // Two views of the same zeroed storage, which is large enough and aligned for either family.
    // The family field, set after a successful parse, tells which view holds the address.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
    } else if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
    } else {
      // Text that is no address has no socket form, so only the textual check applies to it.
      continue;
    }
    EXPECT_EQ(is_public_address(reinterpret_cast<const sockaddr*>(&storage)), global) << text;
  }
}

}  // namespace
}  // namespace nusk::tools
