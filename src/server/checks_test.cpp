// The shared request checks and the router, without a socket.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <new>

#include "common/test_home.hpp"
#include "db/testing/temp_dir.hpp"
#include "server/checks.hpp"
#include "server/router.hpp"
#include "server/routes.hpp"

namespace nusk::server {
namespace {

// Builds a request with a single header; tests that need a second one append it, which keeps the
// order known.
Request with_header(std::string name, std::string value) {
  Request r;
  r.headers.emplace_back(std::move(name), std::move(value));
  return r;
}

// Each near miss differs from the accepted form in one respect: the scheme's case, an extra blank,
// a shorter token. No header at all is told apart from an empty credential by the optional.
TEST(CheckAuth, AcceptsOnlyTheExactBearerForm) {
  struct Case {
    std::optional<std::string> header;
    std::string token;
    bool accepted;
  };
  const Case cases[] = {
      {"Bearer tok-1", "tok-1", true},
      {std::nullopt, "tok-1", false},
      {"Bearer tok-2", "tok-1", false},
      {"bearer tok-1", "tok-1", false},
      {"BEARER tok-1", "tok-1", false},
      {"Bearer  tok-1", "tok-1", false},
      {"Bearer tok-1 ", "tok-1", false},
      {"Bearer tok-", "tok-1", false},
      {"Bearer tok-1\xc3\xa9", "tok-1\xc3\xa9", false},  // a byte above 126
      {"Bearer ", "", false},                            // an empty token accepts nothing
      {"Bearer", "", false},
  };
  for (const auto& c : cases) {
    Request r = c.header ? with_header("authorization", *c.header) : Request{};
    EXPECT_EQ(check_auth(r, c.token), c.accepted) << c.header.value_or("(none)");
  }
}

// The right token stands in the second header and must not be found, so a request cannot pass by
// adding another authorization header after a wrong one.
TEST(CheckAuth, UsesTheFirstHeader) {
  Request r = with_header("authorization", "Bearer wrong");
  r.headers.emplace_back("authorization", "Bearer tok");
  EXPECT_FALSE(check_auth(r, "tok"));
}

TEST(TokenGuard, RefusesAndAnswers) {
  Guarded<std::string> token{std::string("tok")};
  int runs = 0;
  // Counts its runs, so the test can tell a refusal that came before the work from one that came
  // after it.
  auto work = [&] {
    ++runs;
    return text_answer(200, "done");
  };
  EXPECT_EQ(with_token(token, with_header("authorization", "Bearer x"), work).status, 401);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(with_token(token, with_header("authorization", "Bearer tok"), work).body, "done");
  EXPECT_EQ(runs, 1);

  // Work that throws leaves the token lock usable; a change of several steps cut short by an
  // exception poisons it.
  EXPECT_THROW((void)with_token(token, with_header("authorization", "Bearer tok"),
                                []() -> Response { throw std::bad_alloc(); }),
               std::bad_alloc);
  EXPECT_EQ(with_token(token, with_header("authorization", "Bearer tok"), work).body, "done");
  // The exception leaves while change is alive, which is what poisons the cell; the throwing work
  // above never called changing(). Locals are destroyed in reverse order, so change ends while
  // guard still holds the lock, and their order of declaration matters.
  try {
    auto guard = token.lock();
    auto change = guard->changing();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  const auto poisoned = with_token(token, with_header("authorization", "Bearer tok"), work);
  EXPECT_EQ(poisoned.status, 500);
  EXPECT_EQ(poisoned.body, "Token lock error");
  // The poisoned cell yields no copy either; handle_agent_chat turns that into the same 500
  // answer.
  EXPECT_FALSE(copy_token(token));
}

// The refusals reach different steps of the check: "json" has no slash, "application/" has an
// empty subtype, "; charset" lacks its equals sign, and the last bytes of "json\xc3\xa9" fail the
// visible ASCII test before any parsing.
TEST(ContentType, JsonAndItsSuffix) {
  struct Case {
    const char* value;
    bool json;
  };
  const Case cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/vnd.api+json", true},
      {"application/json;charset=\"utf-8\"", true},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/xml", false},
      {"application/", false},
      {"json", false},
      {"application/json; charset", false},
      {"application/json\xc3\xa9", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_json_content_type(with_header("content-type", c.value)), c.json) << c.value;
  }
  EXPECT_FALSE(is_json_content_type(Request{}));
}

// Several agents also contain "Chrome", which is no key: it is the answer only when no key
// matches, as for the empty agent. The Vivaldi case holds two keys and pins their order.
TEST(BrowserExtensionsUrl, FirstKeyDecides) {
  struct Case {
    const char* agent;
    const char* url;
  };
  const Case cases[] = {
      {"Mozilla/5.0 Chrome/120 Safari/537.36", "chrome://extensions"},
      {"Mozilla/5.0 Chrome/120 Edg/120", "edge://extensions"},
      {"Mozilla/5.0 VIVALDI/6 Edg/120", "vivaldi://extensions"},
      {"Mozilla/5.0 OPR/105", "opera://extensions"},
      {"Opera/9.80", "opera://extensions"},
      {"Mozilla Edge/18", "edge://extensions"},
      {"Brave Chrome/120", "brave://extensions"},
      {"", "chrome://extensions"},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_browser_extensions_url(c.agent), c.url) << c.agent;
}

// The base class supplies the home() and data() folders that the cases below are built from, so
// the data folder rule is tried against a folder made for the test.
class SyncTargetDir : public nusk::testing::TempHomeFolder {};

TEST_F(SyncTargetDir, ReadsTheHeader) {
  const nusk::testing::TempDir temp;
  const auto dir = temp.path();
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "file.txt") << "x";
  const std::string d = dir.string();
  // The data folder and anything inside it, also through a link, are refused: conversations
  // written there would feed the readers of the data folder or nest in the vault.
  std::filesystem::create_directories(data() / "vault" / "claude");
  // Both links are named under the temporary folder, so by their text they lie outside the data
  // folder; only resolving them shows where they lead.
  std::filesystem::create_directory_symlink(data(), dir / "to-data");
  std::filesystem::create_directory_symlink(data() / "vault" / "claude", dir / "to-claude");
  const std::string inside = "Sync target must not lie inside Nusk's data folder: ";
  const std::string n = data().string();
  // The fields combine to three outcomes: a target means accepted, a refusal means 400 with that
  // exact text, and neither means the header is ignored and the call still succeeds.
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> target;  // when accepted
    std::string refusal;                // when refused
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {"   ", std::nullopt, ""},
      {d + "/caf\xc3\xa9", std::nullopt, ""},  // not visible ASCII: ignored
      {"  " + d + "\t", d, ""},
      {d + "/sub/../sub", std::nullopt,
       "Sync target must not contain `..` segments: " + d + "/sub/../sub"},
      {"relative/dir", std::nullopt, "Sync target must be an absolute path: relative/dir"},
      {d + "/file.txt", std::nullopt,
       "Sync target is not an existing directory: " + d + "/file.txt"},
      {d + "/missing", std::nullopt, "Sync target is not an existing directory: " + d + "/missing"},
      {n, std::nullopt, inside + n},
      {n + "/", std::nullopt, inside + n + "/"},
      {n + "/vault/claude", std::nullopt, inside + n + "/vault/claude"},
      {n + "/./vault", std::nullopt, inside + n + "/./vault"},
      {d + "/to-data", std::nullopt, inside + d + "/to-data"},
      {d + "/to-claude", std::nullopt, inside + d + "/to-claude"},
      {home().string(), home().string(), ""},
  };
  for (const auto& c : cases) {
    Request r = c.value ? with_header("x-nusk-target-dir", *c.value) : Request{};
    const auto got = sync_target_dir(r);
    if (c.refusal.empty()) {
      ASSERT_TRUE(got) << *c.value;
      // Compares two optionals, so an ignored header matches only an empty target. For the padded
      // case the result must be the path without its blanks and tab.
      EXPECT_EQ(*got, c.target);
    } else {
      ASSERT_FALSE(got) << *c.value;
      EXPECT_EQ(got.error().status, 400);
      // The refusal quotes the path as it was sent, not as resolved: the case through "to-data"
      // expects the link's own name.
      EXPECT_EQ(got.error().body, c.refusal);
    }
  }
  // remove_all deletes symbolic links themselves and does not follow them, so the data folder
  // behind the two links is left in place.
  std::filesystem::remove_all(dir);
}

// Besides the status, each case pins whether the answer is marked for CORS. /connect and the asset
// route are not, and refuse OPTIONS with 405, while OPTIONS on an unknown path still gets 200. The
// asset path with an empty file name matches no route, so it gets the ordinary 404, with CORS.
TEST(Router, MatchesExactPathsAndMethods) {
  struct Case {
    const char* method;
    const char* target;
    int status;  // 0: routed to a handler
    bool cors;
  };
  const Case cases[] = {
      {"GET", "/api/ping", 0, true},
      {"GET", "/api/ping?x=1", 0, true},
      {"GET", "/api/ping/", 404, true},
      {"GET", "/api/pin", 404, true},
      {"GET", "/api/p%69ng", 404, true},  // literal segments compare raw
      {"GET", "/api/ingest", 405, true},
      {"PUT", "/api/projects", 405, true},
      {"OPTIONS", "/api/ingest", 200, true},
      {"OPTIONS", "/nowhere", 200, true},
      {"GET", "/connect", 0, false},
      {"GET", "/connect?close=1&sync=1", 0, false},
      {"OPTIONS", "/connect", 405, false},
      {"POST", "/connect", 405, false},
      {"GET", "/api/assets/claude/a.png", 0, false},
      {"OPTIONS", "/api/assets/claude/a.png", 405, false},
      {"GET", "/api/assets/claude/", 404, true},
      {"GET", "/api/assets/claude/a%ff", 400, false},
      {"POST", "/api/projects/p1/link", 0, true},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = c.method;
    r.target = c.target;
    // Without an accepted host every case would end in 403 before its path or method could be
    // judged, as the foreign host test shows.
    r.headers.emplace_back("host", "127.0.0.1:18241");
    const auto routed = route_request(r, 18241);
    // A routed request has no answer yet, so it is mapped to 0, which is no HTTP status and cannot
    // be mistaken for one.
    EXPECT_EQ(routed.route ? 0 : routed.answer.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(routed.cors, c.cors) << c.method << " " << c.target;
  }
}

// Decoding first would turn %2F into a separator and give one segment too many. Split first, the
// slash ends up inside the second parameter, so a handler has to check its parameters itself, as
// handle_asset does when it refuses a file name with a slash.
TEST(Router, DecodesParametersAfterSplitting) {
  Request r;
  r.method = "GET";
  r.target = "/api/assets/claude/a%2Fb%20c.png";
  r.headers.emplace_back("host", "localhost:18241");
  const auto routed = route_request(r, 18241);
  ASSERT_TRUE(routed.route);
  EXPECT_EQ(r.params, (std::vector<std::string>{"claude", "a/b c.png"}));
  // Malformed escapes stay as they are: "zz" is not hexadecimal, and "%4" ends before its second
  // digit.
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
}

// The preflight is answered by the router itself, so the headers are read from routed.answer and
// no handler is involved.
TEST(Router, AnswersPreflightWithWildcards) {
  Request r;
  r.method = "OPTIONS";
  r.target = "/api/ingest";
  r.headers.emplace_back("host", "[::1]:18241");
  const auto routed = route_request(r, 18241);
  for (const char* h : {"access-control-allow-origin", "access-control-allow-methods",
                        "access-control-allow-headers"}) {
    EXPECT_EQ(routed.answer.header(h), "*") << h;
  }
}

// Each host misses by one part: a foreign name, no port, the wrong port, a name that merely begins
// with "localhost", a loopback address that is not on the list. The empty text stands for a
// request with no host header.
TEST(Router, RefusesForeignHosts) {
  for (const char* host : {"evil.example:18241", "127.0.0.1", "127.0.0.1:80",
                           "localhost.evil:18241", "127.0.0.2:18241", ""}) {
    Request r;
    r.method = "GET";
    r.target = "/connect";
    if (*host) r.headers.emplace_back("host", host);
    const auto routed = route_request(r, 18241);
    EXPECT_FALSE(routed.route) << host;
    EXPECT_EQ(routed.answer.status, 403) << host;
  }
  // The three accepted names, one in mixed case to show that letter case does not matter.
  for (const char* host : {"127.0.0.1:18241", "LocalHost:18241", "[::1]:18241"}) {
    Request r;
    r.method = "GET";
    r.target = "/connect";
    r.headers.emplace_back("host", host);
    EXPECT_TRUE(route_request(r, 18241).route) << host;
  }
}

// Each special character is replaced once: the ampersands that the replacements bring in are not
// escaped again. A token of hexadecimal digits and hyphens comes out unchanged.
TEST(ConnectPage, EscapesTheToken) {
  EXPECT_EQ(escape_html_attribute("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&#x27;f");
  EXPECT_EQ(escape_html_attribute("6f1c8e9a-0b7d-4c33-9a52-1f0e2d3c4b5a"),
            "6f1c8e9a-0b7d-4c33-9a52-1f0e2d3c4b5a");
}

}  // namespace
}  // namespace nusk::server
