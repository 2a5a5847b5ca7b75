#include "lib/restart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/acl.hpp"
#include "shell/app.hpp"
#include "shell/call.hpp"

namespace nusk::lib {

namespace {

std::atomic<bool> restart_asked{false};

// The program's file as named when the process started: an update installed meanwhile replaces
// that file, and the restart must start the new one, not the running image (/proc/self/exe).
const std::filesystem::path PROGRAM_FILE = [] {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path("/proc/self/exe") : path;
}();

// Marks every open descriptor above the standard three to close when the program is replaced.
void close_on_exec_all() {
  std::error_code error;
  std::vector<int> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    if (fd > 2) open.push_back(fd);
  }
  for (int fd : open) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

void process_plugin(shell::Call& call, const shell::Admitted& admitted) {
  if (admitted.command != "restart")
    return call.responder.reject(shell::not_available_text(call.command));
  restart_asked = true;
  call.responder.resolve("null");
  call.app.exit(0);
}

bool restart_requested() { return restart_asked; }

std::string restart_program(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>("nusk"));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  close_on_exec_all();
  ::execv(PROGRAM_FILE.c_str(), argv.data());
  return std::string("cannot restart the program: ") + std::strerror(errno);
}

}  // namespace nusk::lib
