// Who is at the other end of a loopback connection. Loopback is shared by every account on the
// machine, so the server answers only peers whose socket belongs to its own user. The peer's
// socket is looked up in the kernel's socket table: by the socket-diagnostics netlink interface,
// or, where that is not available, in /proc/net/tcp and /proc/net/tcp6.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace nusk::server {

// The two ends of one TCP connection as the accepting side sees them. Addresses are in network
// byte order (IPv4 in the first four bytes); ports in host byte order.
struct TcpEnds {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> local_address{};
  std::uint16_t local_port = 0;
  std::array<std::uint8_t, 16> peer_address{};
  std::uint16_t peer_port = 0;
};

// The ends of the connected socket `fd`, or none when it has none (closed, not TCP over IP).
std::optional<TcpEnds> tcp_ends(int fd);

// The owner of the peer's socket: the socket whose local end is `ends.peer_*` and whose remote
// end is `ends.local_*`. None when no such socket is found (the peer has gone, or it lies in
// another network namespace). Thread-safe; a few system calls, no allocation beyond a line.
std::optional<uid_t> peer_socket_owner(const TcpEnds& ends);

// The owner that the text of /proc/net/tcp (or tcp6) gives the peer's socket, or none.
std::optional<uid_t> peer_owner_in_proc_table(std::string_view table, const TcpEnds& ends);

// True when the peer of the connected socket `fd` runs as this process's effective user.
bool peer_is_own_user(int fd);

}  // namespace nusk::server
