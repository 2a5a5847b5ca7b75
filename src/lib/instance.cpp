/*
 * Keeps one running instance per data folder and lets a second start ask the first to show itself.
 * The claim is an flock on a file in the folder, and the process id written there serves only the
 * message for the user. The holder may then listen on a Unix socket beside it, where a detached
 * thread answers requests one at a time. A start that finds the lock taken gets the holder's pid
 * back and can send its request through that socket. The lock must come before the listening,
 * because listening removes whatever socket file it finds.
 */
#include "lib/instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/thread.hpp"

namespace nusk::lib {

namespace {

constexpr const char* LOCK_NAME = "nusk.lock";
constexpr const char* SOCKET_NAME = "nusk.sock";
constexpr std::string_view SHOW_REQUEST = "show\n";

// Gives 0 when the file is empty, unreadable or holds no positive number. The last byte of the
// buffer stays zero, so strtol always meets an end; "4312\n" gives 4312.
pid_t read_pid(int fd) {
  char text[32] = {};
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return value > 0 ? static_cast<pid_t>(value) : 0;
}

// The socket's address, or false when the path does not fit sockaddr_un.
bool socket_address(const std::filesystem::path& folder, sockaddr_un& address) {
  const std::string path = (folder / SOCKET_NAME).string();
  address = {};
  address.sun_family = AF_UNIX;
  // The terminating zero must fit as well, so a path exactly as long as sun_path is refused.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool peer_is_own_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
}

}  // namespace

InstanceLock::~InstanceLock() {
  if (listener_ >= 0) {
    ::shutdown(listener_, SHUT_RDWR);  // wakes the accepting thread, which then closes it
    // The socket file goes while the lock is still held; after the release, a new instance could
    // already have bound its own socket at this path.
    std::error_code ignored;
    std::filesystem::remove(folder_ / SOCKET_NAME, ignored);
  }
  // Closing the descriptor releases the lock.
  ::close(fd_);
}

bool InstanceLock::listen_for_show(std::function<void()> on_show) {
  sockaddr_un address;
  if (listener_ >= 0 || !socket_address(folder_, address)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A socket file left by an instance that crashed: only the lock holder gets here.
  ::unlink(address.sun_path);
  // The mask makes bind create the socket file with mode 0600 (0777 without 0177). It applies to
  // the whole process, so it is put back right after.
  const mode_t old_mask = ::umask(0177);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::umask(old_mask);
  if (!bound || ::listen(fd, 4) != 0) {
    ::close(fd);
    return false;
  }
  listener_ = fd;
  return spawn_detached([fd, on_show = std::move(on_show)] {
    for (;;) {
      const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        // These two concern a single call or connection, so the loop goes on; any other error,
        // such as the one after the destructor's shutdown, ends it.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        break;
      }
      char request[16] = {};
      // One thread serves every client, so one that connects and sends nothing may hold it for a
      // second at most.
      timeval limit{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      const ssize_t got = ::read(client, request, sizeof request - 1);
      if (peer_is_own_user(client) && got > 0 && std::string_view(request) == SHOW_REQUEST) {
        on_show();
      }
      ::close(client);
    }
    ::close(fd);
  }).has_value();
}

std::expected<std::unique_ptr<InstanceLock>, AlreadyRunning> acquire_instance_lock(
    const std::filesystem::path& folder) {
  std::error_code error;
  if (!std::filesystem::exists(folder, error)) {
    std::filesystem::create_directories(folder, error);
    // Only a folder made here gets its mode set; one that was there keeps its own.
    if (!error) ::chmod(folder.c_str(), 0700);
  }
  const std::string path = (folder / LOCK_NAME).string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Read before read_pid and close, which may change errno.
    const bool held = errno == EWOULDBLOCK;
    AlreadyRunning running{read_pid(fd)};
    ::close(fd);
    if (held) return std::unexpected(running);
    // A null pointer, unlike the error, means that locking itself failed, not that another
    // instance was found.
    return nullptr;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] auto written = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return std::make_unique<InstanceLock>(fd, folder);
}

bool request_show(const std::filesystem::path& folder) {
  sockaddr_un address;
  if (!socket_address(folder, address)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // True means that the request was handed to the socket, not that a window was shown.
  const bool sent =
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::write(fd, SHOW_REQUEST.data(), SHOW_REQUEST.size()) ==
          static_cast<ssize_t>(SHOW_REQUEST.size());
  ::close(fd);
  return sent;
}

std::string already_running_text(const AlreadyRunning& running) {
  if (running.pid == 0) return "Nusk is already running";
  return "Nusk is already running (pid " + std::to_string(running.pid) + ")";
}

}  // namespace nusk::lib
