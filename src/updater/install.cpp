#include "updater/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/file_io.hpp"
#include "common/unique_fd.hpp"

namespace nusk::updater {

std::expected<void, std::string> install_executable(const std::filesystem::path& target,
                                                    std::string_view bytes) {
  const auto refuse = [&](const std::string& cause) {
    return std::unexpected("Cannot replace " + target.string() + ": " + cause);
  };
  const auto name = target.filename().string();
  if (!target.is_absolute() || name.empty() || name == "." || name == "..") {
    return refuse("not the path of a file");
  }
  UniqueFd folder(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return refuse(std::strerror(errno));
  struct stat info {};
  if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return refuse(std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) return refuse("not a regular file");
  if (::faccessat(folder.get(), ".", W_OK, AT_EACCESS) != 0) return refuse(std::strerror(errno));
  auto written = write_file_atomic_at(folder.get(), name, bytes, info.st_mode & 07777);
  if (!written) return refuse(written.error());
  ::fsync(folder.get());
  return {};
}

std::expected<std::filesystem::path, std::string> own_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected("Cannot find the program's own file: " + error.message());
  if (path.string().ends_with(" (deleted)")) {
    return std::unexpected("The program's own file has been removed: " + path.string());
  }
  return path;
}

}  // namespace nusk::updater
