/*
 * Swaps the program file for new bytes in two steps, staging and then renaming, both relative to
 * one folder descriptor held by the object. The constructor cannot return a failure, so it stores
 * the text, and the mode check that begins both steps returns that text before touching the
 * descriptor. The same check runs again at the rename because the program may have changed since
 * staging. Every refusal is worded in one place, with the target path and the cause.
 */
#include "updater/install.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace nusk::updater {

namespace {

// Removes the regular files of ours that a killed install left staged in the folder.
void remove_leftovers(int folder) {
  // Opened afresh because closedir also closes the descriptor it was given, and the caller's must
  // stay open. A failure here just skips the cleanup.
  const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return;
  }
  // Names are collected first and removed after the listing is closed, since removing entries
  // while reading a directory makes the remaining listing unpredictable.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    if (is_temporary_file_name(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    struct stat info {};
    // A link is examined itself and not followed, so it fails the regular file test and stays.
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
        info.st_uid == ::geteuid()) {
      ::unlinkat(folder, name.c_str(), 0);
    }
  }
}

}  // namespace

ProgramFolder::ProgramFolder(std::filesystem::path target)
    : target_(std::move(target)), name_(target_.filename().string()) {
  // The name is taken from the stored path, so the path member must stay declared before the name.
  // A path ending in "/" has an empty name and is refused.
  if (!target_.is_absolute() || name_.empty() || name_ == "." || name_ == "..") {
    error_ = refusal("not the path of a file");
    return;
  }
  folder_ = UniqueFd(::open(target_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder_.get() < 0) {
    error_ = refusal(std::strerror(errno));
    return;
  }
  remove_leftovers(folder_.get());
}

std::string ProgramFolder::refusal(const std::string& cause) const {
  return "Cannot replace " + target_.string() + ": " + cause;
}

std::expected<mode_t, std::string> ProgramFolder::program_mode() const {
  if (!error_.empty()) return std::unexpected(error_);
  struct stat info {};
  if (::fstatat(folder_.get(), name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(refusal(std::strerror(errno)));
  }
  if (!S_ISREG(info.st_mode)) return std::unexpected(refusal("not a regular file"));
  return info.st_mode;
}

std::expected<StagedFile, std::string> ProgramFolder::stage(std::string_view bytes) const {
  // The mode also supplies the permissions: 0104755, a set-uid regular file, masked with 01777
  // leaves 0755.
  auto mode = program_mode();
  if (!mode) return std::unexpected(mode.error());
  // Tests the effective user, the one file writes are judged by, before any byte is written.
  if (::faccessat(folder_.get(), ".", W_OK, AT_EACCESS) != 0) {
    return std::unexpected(refusal(std::strerror(errno)));
  }
  // The program's permission bits, but never set-uid or set-gid for what was downloaded.
  auto staged = StagedFile::write_at(folder_.get(), name_, bytes, *mode & 01777);
  if (!staged) return std::unexpected(refusal(staged.error()));
  return staged;
}

std::expected<void, std::string> ProgramFolder::install(StagedFile& staged) const {
  if (auto mode = program_mode(); !mode) return std::unexpected(mode.error());
  if (auto renamed = staged.commit(); !renamed) return std::unexpected(refusal(renamed.error()));
  ::fsync(folder_.get());
  return {};
}

std::expected<void, std::string> install_executable(const ProgramFolder& folder,
                                                    std::string_view bytes) {
  auto staged = folder.stage(bytes);
  if (!staged) return std::unexpected(staged.error());
  return folder.install(*staged);
}

std::expected<std::filesystem::path, std::string> own_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected("Cannot find the program's own file: " + error.message());
  // Linux appends this suffix to the link's text once the file is unlinked, so the text no longer
  // names the program.
  if (path.string().ends_with(" (deleted)")) {
    return std::unexpected("The program's own file has been removed: " + path.string());
  }
  return path;
}

}  // namespace nusk::updater
