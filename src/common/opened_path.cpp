/*
 * Holds a file or folder by descriptor, so that later checks and reads concern the object first
 * opened even if its path is renamed or replaced. Opening takes an O_PATH descriptor, records its
 * fstat() data and asks /proc for its real path; children are opened, created or removed relative
 * to that descriptor. Reading contents needs a second, readable descriptor, made through /proc and
 * matched against the recorded device and inode. Size, mode and stamp are those at opening and are
 * not refreshed.
 */
#include "common/opened_path.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/file_stamp.hpp"
#include "common/unique_fd.hpp"

namespace nusk {

namespace {

std::string system_error_text(int code) { return std::strerror(code); }

std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string too_large(std::uint64_t max_bytes) {
  constexpr std::uint64_t MIB = 1u << 20;
  return "file is larger than " + (max_bytes % MIB == 0 ? std::to_string(max_bytes / MIB) + " MiB"
                                                        : std::to_string(max_bytes) + " bytes");
}

// The kernel's name of what `fd` refers to.
std::expected<std::filesystem::path, std::string> descriptor_path(int fd) {
  const std::string link = proc_path(fd);
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(system_error_text(errno));
    // readlink() neither ends the text with a zero nor reports truncation. A completely filled
    // buffer may hold a cut path, so it is doubled, 256 to 512 and on, until at least one byte
    // stays free.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  // Sockets and anonymous pipes have names such as pipe:[123], which are not paths.
  if (buffer.empty() || buffer.front() != '/') {
    return std::unexpected(std::string("the opened file has no path"));
  }
  return std::filesystem::path(buffer);
}

std::expected<std::string, std::string> read_descriptor(int fd, std::uint64_t max_bytes,
                                                        bool fail_over) {
  std::string bytes;
  char buffer[16384];
  for (;;) {
    // bytes never outgrows max_bytes, so this cannot wrap. With a maximum of 20000 and full reads,
    // a head takes 16384 and then 3616 bytes and stops at want 0. With fail_over the whole buffer
    // is requested, so a 20001-byte file delivers 3617 bytes against a room of 3616 and is
    // refused.
    const std::uint64_t room = max_bytes - bytes.size();
    const std::size_t want =
        fail_over ? sizeof buffer
                  : static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, room));
    if (want == 0) break;
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error_text(errno));
    }
    if (n == 0) break;
    if (fail_over && static_cast<std::uint64_t>(n) > room) {
      return std::unexpected(too_large(max_bytes));
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace

OpenedPath::OpenedPath(int fd, std::filesystem::path real_path, const void* status)
    : fd_(fd), real_path_(std::move(real_path)) {
  const auto& st = *static_cast<const struct stat*>(status);
  device_ = st.st_dev;
  inode_ = st.st_ino;
  size_ = static_cast<std::uint64_t>(st.st_size);
  links_ = static_cast<std::uint64_t>(st.st_nlink);
  mode_ = st.st_mode;
  stamp_ = stamp_of(st);
  struct statfs fs {};
  if (::fstatfs(fd, &fs) == 0) {
    kernel_ = fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC;
  }
}

std::expected<OpenedPath, std::string> OpenedPath::from_descriptor(int fd) {
  // errno is read here, so a negative fd must come straight from the call that failed. A valid fd
  // belongs to this function from now on: it is closed on failure or passed to the returned
  // object.
  if (fd < 0) return std::unexpected(system_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(system_error_text(code));
  }
  auto real = descriptor_path(fd);
  if (!real) {
    ::close(fd);
    return std::unexpected(real.error());
  }
  return OpenedPath(fd, std::move(*real), &st);
}

std::expected<OpenedPath, std::string> OpenedPath::open(const std::filesystem::path& path) {
  if (path.empty()) return std::unexpected(system_error_text(ENOENT));
  // O_PATH needs no read permission on the file itself and neither opens a device nor waits on a
  // FIFO. Links are followed.
  return from_descriptor(::open(path.c_str(), O_PATH | O_CLOEXEC));
}

std::expected<OpenedPath, std::string> OpenedPath::open_entry(const std::string& name,
                                                              bool follow_link) const {
  // One plain component is accepted, so the name by itself cannot climb out of this folder or pass
  // through another.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return std::unexpected(system_error_text(EINVAL));
  }
  // Together with O_PATH, O_NOFOLLOW opens a final link itself instead of failing, so the result
  // may have a link's mode.
  const int flags = O_PATH | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
  return from_descriptor(::openat(fd_, name.c_str(), flags));
}

OpenedPath::OpenedPath(OpenedPath&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      real_path_(std::move(other.real_path_)),
      device_(other.device_),
      inode_(other.inode_),
      size_(other.size_),
      links_(other.links_),
      mode_(other.mode_),
      kernel_(other.kernel_),
      stamp_(other.stamp_) {}

OpenedPath& OpenedPath::operator=(OpenedPath&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    real_path_ = std::move(other.real_path_);
    device_ = other.device_;
    inode_ = other.inode_;
    size_ = other.size_;
    links_ = other.links_;
    mode_ = other.mode_;
    kernel_ = other.kernel_;
    stamp_ = other.stamp_;
  }
  return *this;
}

OpenedPath::~OpenedPath() {
  if (fd_ >= 0) ::close(fd_);
}

// Files in /proc and /sys can report themselves as regular, but their text is made on reading and
// their stated size does not bound it, so they are excluded.
bool OpenedPath::is_regular_file() const { return S_ISREG(mode_) && !kernel_; }
bool OpenedPath::is_directory() const { return S_ISDIR(mode_); }
std::uint64_t OpenedPath::size() const { return size_; }
std::uint64_t OpenedPath::link_count() const { return links_; }
bool OpenedPath::is_kernel_file() const { return kernel_ && !S_ISDIR(mode_); }

std::expected<void, std::string> OpenedPath::not_readable() const {
  if (is_directory()) return std::unexpected(system_error_text(EISDIR));
  if (!is_regular_file()) return std::unexpected(std::string("not a regular file"));
  return {};
}

std::expected<OpenedPath, std::string> OpenedPath::make_folder_entry(const std::string& name,
                                                                     unsigned mode) const {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return std::unexpected(system_error_text(EINVAL));
  }
  // An existing entry is accepted and keeps its mode; what it is gets judged on the opened
  // descriptor below. For a new folder the umask still applies to mode.
  if (::mkdirat(fd_, name.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return std::unexpected(system_error_text(errno));
  }
  auto folder = open_entry(name);
  if (!folder || folder->is_directory()) return folder;
  return std::unexpected(system_error_text(S_ISLNK(folder->mode_) ? ELOOP : ENOTDIR));
}

std::expected<void, std::string> OpenedPath::remove_entry(const std::string& name) const {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return std::unexpected(system_error_text(EINVAL));
  }
  if (::unlinkat(fd_, name.c_str(), 0) != 0) return std::unexpected(system_error_text(errno));
  return {};
}

bool OpenedPath::is_same_file_as(const std::filesystem::path& other) const {
  struct stat st {};
  if (::stat(other.c_str(), &st) != 0) return false;
  return st.st_dev == device_ && st.st_ino == inode_;
}

// An O_PATH descriptor cannot be read from, hence the second open. The caller owns the returned
// descriptor and must close it.
std::expected<int, std::string> OpenedPath::reopen_for_reading(int flags) const {
  // The descriptor's /proc entry leads to the opened file itself, not to whatever its path
  // names now.
  const int fd = ::open(proc_path(fd_).c_str(), flags | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(system_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_dev != device_ || st.st_ino != inode_) {
    ::close(fd);
    return std::unexpected(std::string("the opened file changed"));
  }
  return fd;
}

std::expected<std::string, std::string> OpenedPath::read_head(std::size_t max_bytes) const {
  if (auto refused = not_readable(); !refused) return std::unexpected(refused.error());
  auto fd = reopen_for_reading(O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  UniqueFd guard(*fd);
  return read_descriptor(*fd, max_bytes, false);
}

std::expected<std::string, std::string> OpenedPath::read_all(std::uint64_t max_bytes) const {
  if (auto refused = not_readable(); !refused) return std::unexpected(refused.error());
  // Refuses early by the size at opening; read_descriptor() still counts, for a file that has
  // grown since.
  if (size_ > max_bytes) return std::unexpected(too_large(max_bytes));
  auto fd = reopen_for_reading(O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  UniqueFd guard(*fd);
  return read_descriptor(*fd, max_bytes, true);
}

std::expected<std::vector<OpenedPath::Entry>, std::string> OpenedPath::list() const {
  if (!is_directory()) return std::unexpected(system_error_text(ENOTDIR));
  // Opening "." gives a readable descriptor with its own position, so separate listings do not
  // disturb each other. fdopendir() takes it over on success, and closedir() then closes it.
  const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error_text(errno));
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(system_error_text(code));
  }
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    Entry out{name};
    struct stat st {};
    // Links are described themselves, so they come out as neither folder nor regular file. An
    // entry that vanished since readdir() is still listed by name, with its other fields left at
    // their defaults.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      out.is_directory = S_ISDIR(st.st_mode);
      out.is_regular_file = S_ISREG(st.st_mode);
      if (out.is_regular_file) out.size = static_cast<std::uint64_t>(st.st_size);
      const FileStamp stamp = stamp_of(st);
      out.modified_ns = stamp.modified_ns;
      out.changed_ns = stamp.changed_ns;
      out.links = static_cast<std::uint64_t>(st.st_nlink);
      out.device = st.st_dev;
      out.inode = st.st_ino;
    }
    entries.push_back(std::move(out));
  }
  ::closedir(dir);
  return entries;
}

std::expected<OpenedPath, std::string> OpenedPath::folder_below(
    const std::vector<std::string>& parts, bool make, unsigned mode) const {
  // The walk starts on a duplicate, so this object keeps its own descriptor, and empty parts
  // return the same folder again.
  auto at = from_descriptor(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
  for (const auto& part : parts) {
    if (!at) break;
    auto next = make ? at->make_folder_entry(part, mode) : at->open_entry(part);
    if (next && !next->is_directory()) {
      return std::unexpected(system_error_text(S_ISLNK(next->mode_) ? ELOOP : ENOTDIR));
    }
    // Moving the next folder in closes the previous one; a failed step leaves its error here,
    // which ends the walk and is returned.
    at = std::move(next);
  }
  return at;
}

}  // namespace nusk
