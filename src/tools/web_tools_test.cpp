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
  void TearDown() override {
    allow_loopback_port_for_tests(std::nullopt);
    set_web_endpoints_for_tests(std::nullopt);
  }
  // The server's address in a form the textual check lets through ("127.1"), reachable only
  // through the test switch.
  std::string allowed(const FakeHttpServer& server, const std::string& path) {
    allow_loopback_port_for_tests(server.port());
    return "http://127.1:" + std::to_string(server.port()) + path;
  }
  nlohmann::json page(const std::string& url, nlohmann::json extra = nlohmann::json::object()) {
    extra["url"] = url;
    auto text = call("read_web_page", extra);
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << text;
    return parsed;
  }
};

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
  EXPECT_EQ(call("read_web_page", {{"url", allowed(first, "/go")}}), blocked);
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(WebTools, PageTextTitleBudgetAndRedirects) {
  FakeHttpServer server;
  server.route("/html", [](const auto&) {
    return Reply::text(200,
                       "<HTML><head><TITLE>A &amp; B</TITLE><style>p{}</style></head><body>"
                       "<script>x</script>Hello<SCRIPT>y</SCRIPT> <p>world</p><style>never closed",
                       "text/html; charset=UTF-8");
  });
  server.route("/plain", [](const auto&) { return Reply::text(200, "a  &amp;\n b"); });
  server.route("/xhtml", [](const auto&) {
    return Reply::text(200, "<HTML>up &amp; case</HTML>", "application/xhtml+xml");
  });
  server.route("/latin", [](const auto&) {
    return Reply::text(200, std::string("caf\xe9"), "text/plain; charset=ISO-8859-1");
  });
  server.route("/long", [](const auto&) { return Reply::text(200, std::string(1001, 'x')); });
  server.route("/missing", [](const auto&) { return Reply::text(404, "no"); });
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
  auto cut = page(allowed(server, "/long"), {{"max_chars", 10}});
  EXPECT_EQ(cut["content"], std::string(1000, 'x') + "\n\n[... truncated]");
  EXPECT_EQ(cut["truncated"], true);
  auto exact = page("  " + allowed(server, "/long") + " ", {{"max_chars", "500"}});
  EXPECT_EQ(exact["truncated"], false);
  // The client writes the final address in its normal form (127.1 as 127.0.0.1).
  EXPECT_EQ(page(allowed(server, "/moved"))["url"],
            "http://127.0.0.1:" + std::to_string(server.port()) + "/plain");
  EXPECT_EQ(call("read_web_page", {{"url", allowed(server, "/missing")}}),
            "Web page fetch failed with HTTP status 404 Not Found");
  EXPECT_EQ(call("read_web_page", {{"url", " "}}), "Error: 'url' parameter is required.");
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
  set_web_endpoints_for_tests(WebEndpoints{base, "https://main.example", "https://site.example"});

  auto text = call("web_search", {{"query", "  solar panels é& "}, {"max_results", 25}});
  auto results = nlohmann::json::parse(text);
  ASSERT_EQ(results.size(), 3u) << text;
  EXPECT_EQ(results[0], (nlohmann::json{{"snippet", "First & best"},
                                        {"title", "Example A"},
                                        {"url", "https://example.com/a+b c"}}));
  EXPECT_EQ(results[1]["url"], "https://main.example/relative");
  EXPECT_EQ(results[1]["snippet"], "Cell");
  EXPECT_EQ(results[2]["url"], "https://two.example/");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/html/?q=solar%20panels%20%C3%A9%26&kl=us-en");
  EXPECT_EQ(requests[0].header("user-agent"), "Nusk/0.3 (+https://site.example)");

  EXPECT_EQ(nlohmann::json::parse(call("web_search", {{"query", "x"}, {"max_results", 0}})).size(),
            1u);
  EXPECT_EQ(call("web_search", {{"query", "   "}}), "Error: 'query' parameter is required.");
  server.route("/html/", [](const auto&) { return Reply::text(403, "no"); });
  EXPECT_EQ(call("web_search", {{"query", "x"}}),
            "Web search failed with HTTP status 403 Forbidden");
  server.route("/html/", [](const auto&) { return Reply::text(200, "<p>other layout</p>"); });
  EXPECT_EQ(call("web_search", {{"query", "x"}}), "No web search results found.");
}

TEST(WebText, RoutinesAndUrlChecks) {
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
  for (const auto& [url, message] : refused) EXPECT_EQ(validate_public_url(url), message) << url;
  for (const char* url : {"HTTPS://172.32.0.1/", "http://100.64.0.1/", "http://203.0.113.5/",
                          "http://[2001:db8::1]/", "https://example.org/x"}) {
    EXPECT_EQ(validate_public_url(url), std::nullopt) << url;
  }
}

}  // namespace
}  // namespace nusk::tools
