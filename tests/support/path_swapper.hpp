// Test support: two paths (say a plain file and a link to a secret) exchanged atomically, over
// and over on a thread of their own, while a test reads through one of them.
#pragma once

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace nusk::testing {

class PathSwapper {
 public:
  PathSwapper(std::filesystem::path a, std::filesystem::path b)
      : a_(std::move(a)), b_(std::move(b)) {
    thread_ = std::thread([this] {
      while (!stop_) ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE);
    });
  }
  ~PathSwapper() {
    stop_ = true;
    thread_.join();
  }
  PathSwapper(const PathSwapper&) = delete;
  PathSwapper& operator=(const PathSwapper&) = delete;

 private:
  std::filesystem::path a_, b_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

}  // namespace nusk::testing
