// A small file system of its own (tmpfs) mounted over an empty folder, for tests of what a full
// disk does; unmounted when the object goes. Mounting takes the rights to (root, or
// CAP_SYS_ADMIN): without them `mounted()` is false and the test skips.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

namespace nusk::testing {

class FullDisk {
 public:
  // Mounts `bytes` of tmpfs at `at` (made when missing; it should be empty).
  FullDisk(const std::filesystem::path& at, std::size_t bytes) : at_(at) {
    std::error_code ec;
    std::filesystem::create_directories(at_, ec);
    const std::string size = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) == 0;
  }
  ~FullDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  bool mounted() const { return mounted_; }

  // Writes the file "filler" until the file system has no block left.
  void fill() const {
    const int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) return;
    static const char block[4096] = {};
    std::size_t chunk = sizeof block;
    while (chunk > 0) {
      if (::write(fd, block, chunk) < 0 && errno != EINTR) chunk /= 2;
    }
    ::close(fd);
  }
  // Removes the filler: the space is free again.
  void free_space() const {
    std::error_code ec;
    std::filesystem::remove(at_ / "filler", ec);
  }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

}  // namespace nusk::testing
