#include "tools/web_text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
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

bool private_v4(const std::uint8_t* a) {
  return a[0] == 10 || a[0] == 127 || a[0] == 0 || (a[0] == 172 && (a[1] & 0xF0) == 16) ||
         (a[0] == 192 && a[1] == 168) || (a[0] == 169 && a[1] == 254);
}

bool private_v6(const std::uint8_t* a) {
  static const std::uint8_t zero[16] = {};
  if (std::memcmp(a, zero, 15) == 0 && (a[15] == 0 || a[15] == 1)) return true;  // :: and ::1
  if ((a[0] & 0xFE) == 0xFC) return true;                                        // fc00::/7
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;                        // fe80::/10
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0xC0) return true;                        // fec0::/10
  return false;
}

// The IPv4 address inside an IPv4-mapped (::ffff:0:0/96), IPv4-compatible (::/96) or NAT64
// (64:ff9b::/96) IPv6 address.
const std::uint8_t* embedded_v4(const std::uint8_t* a) {
  static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static const std::uint8_t compatible[12] = {};
  static const std::uint8_t nat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(a, mapped, 12) == 0 || std::memcmp(a, nat64, 12) == 0) return a + 12;
  if (std::memcmp(a, compatible, 12) == 0 && !(a[12] == 0 && a[13] == 0 && a[14] == 0)) {
    return a + 12;
  }
  return nullptr;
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
  if (auto octets = dotted_quad(name)) {
    const auto& o = *octets;
    const bool unspecified = o[0] == 0 && o[1] == 0 && o[2] == 0 && o[3] == 0;
    if (unspecified || (o[0] != 0 && private_v4(o.data()))) {
      return "Private or local IP addresses are not allowed.";
    }
  }
  in6_addr v6{};
  if (name.find(':') != std::string::npos && inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    const auto* a = v6.s6_addr;
    static const std::uint8_t zero[16] = {};
    const bool listed = (std::memcmp(a, zero, 15) == 0 && (a[15] == 0 || a[15] == 1)) ||
                        (a[0] & 0xFE) == 0xFC || (a[0] == 0xFE && (a[1] & 0xC0) == 0x80);
    if (listed) return "Private or local IP addresses are not allowed.";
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
    return !private_v4(a);
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    const auto* a = v6->sin6_addr.s6_addr;
    if (const auto* inner = embedded_v4(a)) return !private_v4(inner);
    static const std::uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (port_allowed >= 0 && std::memcmp(a, loopback, 16) == 0 &&
        ntohs(v6->sin6_port) == port_allowed) {
      return true;
    }
    return !private_v6(a);
  }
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
