// web_search (the search service's HTML results page, cut into results by substring search)
// and read_web_page (a public page's title and readable text).
//
// Both go through a client of their own whose every connection, each redirect hop included, is
// checked against the address it actually reached: loopback, private, link-local and
// unspecified addresses are refused whatever name or number form led there. The connections
// of this client are never pooled, so none made for a provider can be reused by a web tool.
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <set>

#include "common/utf8.hpp"
#include "http/client.hpp"
#include "http/status.hpp"
#include "http/text.hpp"
#include "json/writer.hpp"
#include "records/tool_results.hpp"
#include "tools/args.hpp"
#include "tools/registry.hpp"
#include "tools/text_util.hpp"
#include "tools/web_text.hpp"

namespace nusk::tools {

namespace {

constexpr std::uint64_t MAX_WEB_BODY_BYTES = 16u << 20;
constexpr std::uint64_t DEFAULT_SEARCH_RESULTS = 5;
constexpr std::uint64_t DEFAULT_PAGE_CHARS = 12000;
constexpr const char* BLOCKED_ADDRESS = "Error: Private or local IP addresses are not allowed.";

const http::Client& web_client() {
  static const http::Client* client = new http::Client();  // never destroyed, like the shared one
  return *client;
}

std::string user_agent() { return "Nusk/0.3 (+" + web_endpoints().site + ")"; }

// ASCII case-insensitive search for a lower-case needle.
std::size_t ifind(std::string_view haystack, std::string_view needle, std::size_t from = 0) {
  if (needle.size() > haystack.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= haystack.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size()) {
      char c = haystack[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (c != needle[k]) break;
      ++k;
    }
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

struct Fetched {
  http::Head head;
  std::string body;  // decoded to UTF-8 by the content type's charset
};

// What a tool says when a fetch fails: before a response, while reading its body, or with a
// status outside 200..299.
struct FetchTexts {
  const char* send;
  const char* read;
  const char* status;
};

// The response of a GET with the tools' User-Agent, or the tool's failure text.
std::expected<Fetched, std::string> fetch(const std::string& url, const FetchTexts& texts,
                                          std::stop_token stop) {
  http::Request request;
  request.url = url;
  request.headers = {{"User-Agent", user_agent()}};
  request.max_body_bytes = MAX_WEB_BODY_BYTES;
  request.address_allowed = [](const sockaddr* address) { return is_public_address(address); };
  auto stream = web_client().open(request, stop);
  if (!stream) {
    if (stream.error() == http::ADDRESS_REFUSED)
      return std::unexpected(std::string(BLOCKED_ADDRESS));
    return std::unexpected(texts.send + stream.error());
  }
  Fetched out{stream->head(), {}};
  if (!http::is_success(out.head.status)) {
    return std::unexpected(texts.status + http::status_text(out.head.status));
  }
  auto body = stream->read_all(stop);  // a cancelled call stops reading at once
  if (!body) return std::unexpected(texts.read + body.error());
  out.body = http::decode_text(*body, out.head.header("content-type"));
  return out;
}

std::string percent_encode_query(std::string_view query) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : query) {
    if (std::isalnum(c) && c < 0x80) {
      out += static_cast<char>(c);
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += "%20";
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view value) {
  std::string bytes;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '+') {
      bytes += ' ';
    } else if (value[i] == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 &&
               hex_value(value[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2]));
      i += 2;
    } else {
      bytes += value[i];
    }
  }
  return utf8_lossy(bytes);
}

const RE2& href_expression() {
  static const RE2 expression(R"re((?i)\bhref\s*=\s*["']([^"']*)["'])re");
  return expression;
}

// The results of a results page, at most `limit`.
nlohmann::json extract_results(std::string_view page, std::uint64_t limit) {
  auto results = nlohmann::json::array();
  std::set<std::string> taken;
  std::size_t pos = 0;
  const std::string main_host = web_endpoints().search_main;
  while (results.size() < limit) {
    const std::size_t m = page.find("result__a", pos);
    if (m == std::string_view::npos) break;
    const std::size_t anchor = m == 0 ? std::string_view::npos : page.rfind("<a", m - 1);
    if (anchor == std::string_view::npos) {
      pos = m + 9;
      continue;
    }
    const std::size_t close = page.find('>', m);
    if (close == std::string_view::npos) break;
    const std::size_t text_start = close + 1;
    const std::size_t text_end = ifind(page, "</a>", text_start);
    if (text_end == std::string_view::npos) break;
    const std::string_view tag = page.substr(anchor, close - anchor + 1);
    pos = text_end + 4;
    std::string captured;
    if (!RE2::PartialMatch(tag, href_expression(), &captured)) continue;
    std::string href = decode_html_entities(decode_html_entities(captured));
    if (href.starts_with("//")) {
      href = "https:" + href;
    } else if (href.starts_with("/")) {
      href = main_host + href;
    }
    std::string url = href;
    if (auto at = href.find("uddg="); at != std::string::npos) {
      std::string_view value = std::string_view(href).substr(at + 5);
      value = value.substr(0, value.find('&'));
      url = form_decode(value);
    }
    if (!(url.starts_with("http://") || url.starts_with("https://"))) continue;
    if (!taken.insert(url).second) continue;
    const std::string title = html_to_text(page.substr(text_start, text_end - text_start));
    const std::size_t next = page.find("result__a", pos);
    const std::string_view segment =
        page.substr(pos, next == std::string_view::npos ? page.npos : next - pos);
    std::string snippet;
    if (auto marker = segment.find("result__snippet"); marker != std::string_view::npos) {
      if (auto gt = segment.find('>', marker); gt != std::string_view::npos) {
        std::string_view rest = segment.substr(gt + 1);
        std::size_t end = rest.size();
        for (auto stop : {"</a>", "</td>", "</div>"}) end = std::min(end, ifind(rest, stop));
        snippet = html_to_text(rest.substr(0, end));
      }
    }
    if (title.empty()) continue;
    results.push_back({{"snippet", snippet}, {"title", title}, {"url", url}});
  }
  return results;
}

std::string web_search(const ToolContext&, const nlohmann::json& args, std::stop_token stop) {
  auto query_arg = string_arg(args, "query");
  const std::string query(query_arg ? trim_unicode_whitespace(*query_arg) : "");
  if (query.empty()) return "Error: 'query' parameter is required.";
  std::uint64_t limit = unsigned_arg(args, "max_results").value_or(DEFAULT_SEARCH_RESULTS);
  limit = std::clamp<std::uint64_t>(limit, 1, 10);
  const std::string url =
      web_endpoints().search_html + "/html/?q=" + percent_encode_query(query) + "&kl=us-en";
  auto page = fetch(url,
                    {"Web search request failed: ", "Failed to read web search response: ",
                     "Web search failed with HTTP status "},
                    stop);
  if (!page) return page.error();
  auto results = extract_results(page->body, limit);
  if (results.empty()) return "No web search results found.";
  return tool_text(results);
}

// Everything from each opening marker of the element to its closing marker goes; an element
// never closed takes the rest of the text.
std::string without_element(const std::string& text, const std::string& name) {
  const std::string open = "<" + name, close = "</" + name + ">";
  std::string out;
  std::size_t at = 0;
  while (true) {
    const std::size_t start = ifind(text, open, at);
    if (start == std::string::npos) {
      out.append(text, at);
      return out;
    }
    out.append(text, at, start - at);
    const std::size_t end = ifind(text, close, start);
    if (end == std::string::npos) return out;
    at = end + close.size();
  }
}

std::string page_title(const std::string& body) {
  const std::size_t open = ifind(body, "<title");
  if (open == std::string::npos) return "";
  const std::size_t gt = body.find('>', open);
  if (gt == std::string::npos) return "";
  const std::size_t close = ifind(body, "</title>", gt);
  if (close == std::string::npos) return "";
  return html_to_text(std::string_view(body).substr(gt + 1, close - gt - 1));
}

std::string read_web_page(const ToolContext&, const nlohmann::json& args, std::stop_token stop) {
  auto url_arg = string_arg(args, "url");
  const std::string url(url_arg ? trim_unicode_whitespace(*url_arg) : "");
  if (url.empty()) return "Error: 'url' parameter is required.";
  if (auto refused = validate_public_url(url)) return "Error: " + *refused;
  std::uint64_t max_chars = unsigned_arg(args, "max_chars").value_or(DEFAULT_PAGE_CHARS);
  max_chars = std::clamp<std::uint64_t>(max_chars, 1000, 30000);
  auto page = fetch(url,
                    {"Web page request failed: ", "Failed to read web page body: ",
                     "Web page fetch failed with HTTP status "},
                    stop);
  if (!page) return page.error();
  std::string content_type;
  if (auto header = page->head.header("content-type")) {
    const bool visible = std::all_of(header->begin(), header->end(),
                                     [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
    if (visible) {
      content_type = *header;
      for (char& c : content_type) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
  }
  const std::string& body = page->body;
  const std::string title = page_title(body);
  std::string readable;
  if (content_type.find("text/html") != std::string::npos ||
      body.find("<html") != std::string::npos) {
    std::string text = body;
    for (auto name : {"script", "style", "noscript", "svg"}) text = without_element(text, name);
    readable = html_to_text(text);
  } else {
    readable = collapse_whitespace(body);
  }
  const bool truncated = utf8_length(readable) > max_chars;
  std::string content = readable;
  if (truncated) {
    content = std::string(utf8_prefix_chars(readable, max_chars)) + "\n\n[... truncated]";
  }
  return tool_text(nlohmann::json{{"content", content},
                                  {"title", title},
                                  {"truncated", truncated},
                                  {"url", page->head.final_url}});
}

}  // namespace

std::vector<ToolDefinition> web_tool_definitions() {
  using P = ParamType;
  return {
      {"web_search",
       "Search the public web for current or source-backed information. Returns title, URL, and "
       "snippet results. Use this for current events, recent facts, product/library/version "
       "lookups, or when the user asks to search the web.",
       {{"query", "Search query", P::String, true},
        {"max_results", "Maximum number of results to return (default 5, max 10)", P::Integer,
         false}},
       web_search},
      {"read_web_page",
       "Fetch and extract readable text from a public HTTP(S) web page. Use after web_search "
       "when a result needs verification or more detail.",
       {{"url", "HTTP(S) URL to read", P::String, true},
        {"max_chars", "Maximum extracted characters to return (default 12000, max 30000)",
         P::Integer, false}},
       read_web_page},
  };
}

}  // namespace nusk::tools
