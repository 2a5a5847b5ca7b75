#include "server/peer_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace nusk::server {

namespace {

// Closes a descriptor on every return.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The kernel's number of the TCP state TIME_WAIT, as the diagnostics request and the table
// (in hexadecimal) give it.
constexpr unsigned TIME_WAIT_STATE = 6;
constexpr std::string_view TIME_WAIT_TEXT = "06";

std::size_t address_size(const TcpEnds& ends) { return ends.ipv6 ? 16 : 4; }

// The exact lookup of one socket by its four-tuple. None when the kernel answers that no such
// socket exists, and also when the interface is not there.
std::optional<uid_t> ask_socket_diagnostics(const TcpEnds& ends) {
  Fd nl{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (nl.fd < 0) return std::nullopt;
  timeval limit{1, 0};  // the kernel answers at once; this only bounds a broken one
  ::setsockopt(nl.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = ends.ipv6 ? AF_INET6 : AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  // Every state but TIME_WAIT: a closed connection's remains report no owner (uid 0), and a
  // live one is what is asked for.
  message.request.idiag_states = ~(1u << TIME_WAIT_STATE);
  // Seen from the peer's socket, its own end is the source and ours the destination.
  message.request.id.idiag_sport = htons(ends.peer_port);
  message.request.id.idiag_dport = htons(ends.local_port);
  std::memcpy(message.request.id.idiag_src, ends.peer_address.data(), address_size(ends));
  std::memcpy(message.request.id.idiag_dst, ends.local_address.data(), address_size(ends));
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char reply[8192];
  const ssize_t got = ::recv(nl.fd, reply, sizeof reply, 0);
  if (got <= 0) return std::nullopt;
  auto* header = reinterpret_cast<nlmsghdr*>(reply);
  if (!NLMSG_OK(header, static_cast<unsigned>(got))) return std::nullopt;
  if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
      header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return static_cast<uid_t>(static_cast<inet_diag_msg*>(NLMSG_DATA(header))->idiag_uid);
  }
  // An error answer: not found, or the TCP diagnostics module missing. Only the table can
  // tell the two apart, so the caller looks there.
  return std::nullopt;
}

// Parses "HHHHHHHH:PPPP" (IPv4) or 32 hex digits and ":PPPP" (IPv6) as the kernel prints an
// end: each group of eight digits is one 32-bit word in host byte order.
bool parse_end(std::string_view text, bool ipv6, std::array<std::uint8_t, 16>& address,
               std::uint16_t& port) {
  const std::size_t digits = ipv6 ? 32 : 8;
  if (text.size() != digits + 5 || text[digits] != ':') return false;
  address.fill(0);
  for (std::size_t word = 0; word < digits / 8; ++word) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      const char c = text[word * 8 + i];
      const int nibble = c >= '0' && c <= '9'   ? c - '0'
                         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                         : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                : -1;
      if (nibble < 0) return false;
      value = value << 4 | static_cast<std::uint32_t>(nibble);
    }
    std::memcpy(address.data() + word * 4, &value, 4);
  }
  port = 0;
  for (std::size_t i = digits + 1; i < text.size(); ++i) {
    const char c = text[i];
    const int nibble = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (nibble < 0) return false;
    port = static_cast<std::uint16_t>(port << 4 | nibble);
  }
  return true;
}

bool same_address(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b,
                  std::size_t size) {
  return std::memcmp(a.data(), b.data(), size) == 0;
}

}  // namespace

std::optional<TcpEnds> tcp_ends(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t local_size = sizeof local, peer_size = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 ||
      local.ss_family != peer.ss_family) {
    return std::nullopt;
  }
  TcpEnds ends;
  if (local.ss_family == AF_INET) {
    const auto& l = reinterpret_cast<const sockaddr_in&>(local);
    const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
    std::memcpy(ends.local_address.data(), &l.sin_addr, 4);
    std::memcpy(ends.peer_address.data(), &p.sin_addr, 4);
    ends.local_port = ntohs(l.sin_port);
    ends.peer_port = ntohs(p.sin_port);
    return ends;
  }
  if (local.ss_family == AF_INET6) {
    const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
    const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
    ends.ipv6 = true;
    std::memcpy(ends.local_address.data(), &l.sin6_addr, 16);
    std::memcpy(ends.peer_address.data(), &p.sin6_addr, 16);
    ends.local_port = ntohs(l.sin6_port);
    ends.peer_port = ntohs(p.sin6_port);
    return ends;
  }
  return std::nullopt;
}

std::optional<uid_t> peer_owner_in_proc_table(std::string_view table, const TcpEnds& ends) {
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) {
      continue;
    }
    std::array<std::uint8_t, 16> local_address, remote_address;
    std::uint16_t local_port = 0, remote_port = 0;
    if (!parse_end(local, ends.ipv6, local_address, local_port) ||
        !parse_end(remote, ends.ipv6, remote_address, remote_port)) {
      continue;
    }
    if (state == TIME_WAIT_TEXT) continue;  // no owner there (see above)
    if (local_port != ends.peer_port || remote_port != ends.local_port ||
        !same_address(local_address, ends.peer_address, address_size(ends)) ||
        !same_address(remote_address, ends.local_address, address_size(ends))) {
      continue;
    }
    char* end = nullptr;
    const unsigned long owner = std::strtoul(uid.c_str(), &end, 10);
    if (end == uid.c_str() || *end != '\0') return std::nullopt;
    return static_cast<uid_t>(owner);
  }
  return std::nullopt;
}

std::optional<uid_t> peer_socket_owner(const TcpEnds& ends) {
  if (auto owner = ask_socket_diagnostics(ends)) return owner;
  std::ifstream in(ends.ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return peer_owner_in_proc_table(text.str(), ends);
}

bool peer_is_own_user(int fd) {
  const auto ends = tcp_ends(fd);
  if (!ends) return false;
  const auto owner = peer_socket_owner(*ends);
  return owner && *owner == ::geteuid();
}

}  // namespace nusk::server
