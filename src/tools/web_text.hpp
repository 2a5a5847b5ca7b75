// The web tools' text routines (plain substring work, no HTML parser) and the checks on what a
// web tool may reach.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace nusk::tools {

// Tags replaced by spaces (quoted ">" ends a tag too), then entities decoded, then white space
// collapsed.
std::string html_to_text(std::string_view html);
// The seven named entities in a fixed order, then numeric references from the first one on,
// stopping at the first that is malformed.
std::string decode_html_entities(std::string_view text);

// None when `url` may be fetched; otherwise the refusal message (without "Error: ").
std::optional<std::string> validate_public_url(std::string_view url);

// True when a connection to `address` is allowed: only globally reachable unicast addresses
// pass (the special-purpose address registries' blocks that are not, private, shared,
// loopback, link-local, documentation, benchmarking and reserved ones among them, and
// multicast are refused); an IPv4-mapped, translated or 6to4 IPv6 address is judged by the
// IPv4 address inside it.
bool is_public_address(const sockaddr* address);

// The same rule for an address in text form ("100.64.0.1", "::ffff:10.0.0.1"); false for
// anything that is not an address.
bool is_global_address(std::string_view text);

// Test-only: while set, loopback connections to this one port are also allowed, so tests can
// reach a server of their own; everything else stays refused.
void allow_loopback_port_for_tests(std::optional<std::uint16_t> port);

// Where the web tools go. The defaults are the real search service and the product's site.
struct WebEndpoints {
  std::string search_html = "https://html.duckduckgo.com";  // the HTML results host
  std::string search_main = "https://duckduckgo.com";       // for root-relative links
  std::string site = "https://nusk.app";                    // in the User-Agent
};
WebEndpoints web_endpoints();
// Test-only: replaces the endpoints (an empty value restores the defaults).
void set_web_endpoints_for_tests(std::optional<WebEndpoints> endpoints);

}  // namespace nusk::tools
