// One running instance per data folder.
//
// The first start takes an exclusive advisory lock (flock) on "nusk.lock" in the data folder,
// writes its pid there and keeps the lock for its lifetime; the kernel drops it when the
// process ends, however it ends, so a crash leaves no stale lock. A later start finds the lock
// held and reads the pid. The first instance also listens on the Unix socket "nusk.sock" in the
// data folder (0600, in the 0700 folder, peers of other users refused) for a "show" request, so
// a second start with a display can bring the running window to the front.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace nusk::lib {

class InstanceLock {
 public:
  InstanceLock(int fd, std::filesystem::path folder) : fd_(fd), folder_(std::move(folder)) {}
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  const std::filesystem::path& folder() const { return folder_; }

  // Starts a detached thread that answers "show" requests on the folder's socket by calling
  // `on_show` (from that thread). False when the socket cannot be made; the instance then runs
  // on without it.
  bool listen_for_show(std::function<void()> on_show);

 private:
  int fd_;
  std::filesystem::path folder_;
  int listener_ = -1;
};

// Another instance holds the lock.
struct AlreadyRunning {
  pid_t pid = 0;  // 0 when its pid could not be read
};

// Creates the data folder `folder` (0700) when missing and takes its lock. Fails with
// AlreadyRunning when another process holds it; any other failure (an unwritable folder) gives
// a null lock, and start-up goes on unguarded, as it does without a home folder.
std::expected<std::unique_ptr<InstanceLock>, AlreadyRunning> acquire_instance_lock(
    const std::filesystem::path& folder);

// Asks the instance that holds `folder`'s lock to show its window. False when no instance
// answers on the socket.
bool request_show(const std::filesystem::path& folder);

// "Nusk is already running (pid N)", or without the pid when it is unknown.
std::string already_running_text(const AlreadyRunning& running);

}  // namespace nusk::lib
