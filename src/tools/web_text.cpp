#include "tools/web_text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "common/utf8.hpp"
#include "tools/text_util.hpp"

namespace nusk::tools {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// The character of a reference's number ("65", "x41"), or none when it is malformed.
std::optional<char32_t> reference_value(std::string_view number) {
  int base = 10;
  if (!number.empty() && (number.front() == 'x' || number.front() == 'X')) {
    base = 16;
    number.remove_prefix(1);
  }
  if (number.empty()) return std::nullopt;
  for (char c : number) {
    const bool digit = c >= '0' && c <= '9';
    const bool hex = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!(digit || (base == 16 && hex))) return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value, base);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    auto found = text.find(from, at);
    if (found == std::string::npos) break;
    out.append(text, at, found - at);
    out += to;
    at = found + from.size();
  }
  out.append(text, at);
  text = std::move(out);
}

// Four decimal octets separated by dots, each one to three digits.
std::optional<std::array<std::uint8_t, 4>> dotted_quad(std::string_view host) {
  std::array<std::uint8_t, 4> octets{};
  std::size_t part = 0, i = 0;
  while (true) {
    std::size_t j = host.find('.', i);
    auto piece = host.substr(i, j == std::string_view::npos ? host.npos : j - i);
    unsigned value = 0;
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (part == 4 || piece.empty() || piece.size() > 3 || error != std::errc() ||
        end != piece.data() + piece.size() || value > 255) {
      return std::nullopt;
    }
    octets[part++] = static_cast<std::uint8_t>(value);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  if (part != 4) return std::nullopt;
  return octets;
}

// A block of addresses: the first `bits` bits of `prefix`.
struct Block {
  std::array<std::uint8_t, 16> prefix;
  unsigned bits;
};

bool in_block(const std::uint8_t* a, const Block& block) {
  const unsigned whole = block.bits / 8, rest = block.bits % 8;
  if (std::memcmp(a, block.prefix.data(), whole) != 0) return false;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (block.prefix[whole] & mask);
}

bool in_any(const std::uint8_t* a, std::initializer_list<Block> blocks) {
  return std::any_of(blocks.begin(), blocks.end(), [&](const Block& b) { return in_block(a, b); });
}

// IPv4 addresses that are not globally reachable: the special-purpose registry's blocks
// (this network, private, shared, loopback, link-local, protocol assignments, documentation,
// benchmarking, reserved, broadcast) and multicast. Two anycast addresses inside
// 192.0.0.0/24 are reachable and pass.
bool global_v4(const std::uint8_t* a) {
  if (a[0] == 192 && a[1] == 0 && a[2] == 0 && (a[3] == 9 || a[3] == 10)) return true;
  return !in_any(a, {{{0}, 8},
                     {{10}, 8},
                     {{100, 64}, 10},
                     {{127}, 8},
                     {{169, 254}, 16},
                     {{172, 16}, 12},
                     {{192, 0, 0}, 24},
                     {{192, 0, 2}, 24},
                     {{192, 168}, 16},
                     {{198, 18}, 15},
                     {{198, 51, 100}, 24},
                     {{203, 0, 113}, 24},
                     {{224}, 4},
                     {{240}, 4}});
}

// The IPv4 address an IPv6 one stands for: IPv4-mapped (::ffff:0:0/96) and the IPv4/IPv6
// translation prefix (64:ff9b::/96) carry it in their last four bytes, 6to4 (2002::/16) in
// bytes 2 to 5.
const std::uint8_t* embedded_v4(const std::uint8_t* a) {
  if (in_any(a, {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 96}, {{0, 0x64, 0xFF, 0x9B}, 96}})) {
    return a + 12;
  }
  if (a[0] == 0x20 && a[1] == 0x02) return a + 2;
  return nullptr;
}

// The reachable exceptions inside 2001::/23: three anycast addresses (2001:1::1 to 2001:1::3),
// AMT, AS112, ORCHIDv2 and drone identifiers.
bool reachable_protocol_assignment(const std::uint8_t* a) {
  if (in_block(a, {{0x20, 0x01, 0, 0x01}, 120}) && a[15] >= 1 && a[15] <= 3) return true;
  return in_any(a, {{{0x20, 0x01, 0, 0x03}, 32},
                    {{0x20, 0x01, 0, 0x04, 0x01, 0x12}, 48},
                    {{0x20, 0x01, 0, 0x20}, 28},
                    {{0x20, 0x01, 0, 0x30}, 28}});
}

// IPv6 addresses that are globally reachable: inside the global unicast space 2000::/3 and
// outside the special-purpose registry's blocks that are not (protocol assignments, Teredo
// among them, but for their reachable exceptions; documentation); an embedded IPv4 address is
// judged as IPv4. Everything outside 2000::/3 (unspecified, loopback, the old IPv4-compatible
// form, discard-only, unique-local, link-local, site-local, multicast) is refused.
bool global_v6(const std::uint8_t* a) {
  if (const auto* inner = embedded_v4(a)) return global_v4(inner);
  if (!in_block(a, {{0x20}, 3})) return false;
  if (in_block(a, {{0x20, 0x01}, 23})) return reachable_protocol_assignment(a);
  return !in_any(a, {{{0x20, 0x01, 0x0D, 0xB8}, 32}, {{0x3F, 0xFF}, 20}});
}

std::atomic<int> test_port{-1};

std::mutex endpoints_mutex;
std::optional<WebEndpoints> endpoints_override;

}  // namespace

std::string decode_html_entities(std::string_view input) {
  std::string text(input);
  static constexpr std::pair<std::string_view, std::string_view> NAMED[] = {
      {"&amp;", "&"}, {"&lt;", "<"},   {"&gt;", ">"},  {"&quot;", "\""},
      {"&#39;", "'"}, {"&apos;", "'"}, {"&nbsp;", " "}};
  for (const auto& [from, to] : NAMED) replace_all(text, from, to);

  // Numeric references, each time from the first "&#" of the text. Text before that one holds
  // no "&#", so only the output's last two characters and what follows can form the next.
  std::string out;
  std::size_t i = 0;
  while (true) {
    std::size_t number_start;
    std::size_t from_out;  // characters of the reference's "&#" already in `out`
    if (out.size() >= 2 && out.ends_with("&#")) {
      number_start = i;
      from_out = 2;
    } else if (!out.empty() && out.back() == '&' && i < text.size() && text[i] == '#') {
      number_start = i + 1;
      from_out = 1;
    } else {
      auto found = text.find("&#", i);
      if (found == std::string::npos) break;
      out.append(text, i, found - i);
      i = found;
      number_start = found + 2;
      from_out = 0;
    }
    auto semicolon = text.find(';', number_start);
    if (semicolon == std::string::npos) break;
    auto value =
        reference_value(std::string_view(text).substr(number_start, semicolon - number_start));
    if (!value) break;
    out.resize(out.size() - from_out);
    append_utf8(out, *value);
    i = semicolon + 1;
  }
  out.append(text, std::min(i, text.size()));
  return out;
}

std::string html_to_text(std::string_view html) {
  std::string stripped;
  bool in_tag = false;
  for (char c : html) {
    if (c == '<') {
      stripped += ' ';
      in_tag = true;
    } else if (c == '>') {
      stripped += ' ';
      in_tag = false;
    } else if (!in_tag) {
      stripped += c;
    }
  }
  return collapse_whitespace(decode_html_entities(stripped));
}

std::optional<std::string> validate_public_url(std::string_view url) {
  const std::string lower = lowered(url);
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
    return "Only http:// and https:// URLs are supported.";
  }
  std::string_view rest = url.substr(url.find("://") + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host_port = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    host_port = authority.substr(at + 1);
  }
  std::string_view host;
  if (host_port.starts_with('[')) {
    auto close = host_port.find(']');
    if (close == std::string_view::npos) return "Could not parse URL host.";
    host = host_port.substr(1, close - 1);
  } else {
    host = host_port.substr(0, host_port.find(':'));
  }
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  const std::string name = lowered(host);
  if (name == "localhost" || name.ends_with(".localhost") || name.ends_with(".local")) {
    return "Local/private hosts are not allowed.";
  }
  // Addresses written as such are judged before anything is sent, by the same rule as every
  // connection's address (which also covers names and other number forms).
  constexpr const char* NOT_GLOBAL = "Private or local IP addresses are not allowed.";
  if (auto octets = dotted_quad(name); octets && !global_v4(octets->data())) return NOT_GLOBAL;
  in6_addr v6{};
  if (name.find(':') != std::string::npos && inet_pton(AF_INET6, name.c_str(), &v6) == 1 &&
      !global_v6(v6.s6_addr)) {
    return NOT_GLOBAL;
  }
  if (name.empty()) return "Could not parse URL host.";
  return std::nullopt;
}

bool is_public_address(const sockaddr* address) {
  const int port_allowed = test_port.load();
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    const auto* a = reinterpret_cast<const std::uint8_t*>(&v4->sin_addr);
    if (port_allowed >= 0 && a[0] == 127 && ntohs(v4->sin_port) == port_allowed) return true;
    return global_v4(a);
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    const auto* a = v6->sin6_addr.s6_addr;
    static const std::uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (port_allowed >= 0 && std::memcmp(a, loopback, 16) == 0 &&
        ntohs(v6->sin6_port) == port_allowed) {
      return true;
    }
    return global_v6(a);
  }
  return false;
}

bool is_global_address(std::string_view text) {
  const std::string name(text);
  std::array<std::uint8_t, 4> v4{};
  if (inet_pton(AF_INET, name.c_str(), v4.data()) == 1) return global_v4(v4.data());
  in6_addr v6{};
  if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) return global_v6(v6.s6_addr);
  return false;
}

void allow_loopback_port_for_tests(std::optional<std::uint16_t> port) {
  test_port.store(port ? *port : -1);
}

WebEndpoints web_endpoints() {
  std::lock_guard lock(endpoints_mutex);
  return endpoints_override.value_or(WebEndpoints{});
}

void set_web_endpoints_for_tests(std::optional<WebEndpoints> endpoints) {
  std::lock_guard lock(endpoints_mutex);
  endpoints_override = std::move(endpoints);
}

}  // namespace nusk::tools
