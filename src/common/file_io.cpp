/*
 * Reads whole files and replaces them atomically. The writers share one path: a temporary file
 * with a fresh random name in the target's own folder, its exact mode, the bytes, the close, then
 * a rename over the target. A step that fails before the rename leaves the target as it was and
 * removes the temporary file. StagedFile splits that path before the rename, and the *_at
 * functions run it relative to an open folder. System errors become text before cleanup can change
 * errno.
 */
#include "common/file_io.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_stamp.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"

namespace nusk {
namespace {

std::string errno_text(int code) { return std::strerror(code); }

// Repeats until nothing is left, as write() may take fewer bytes than offered: 10 offered and 4
// taken leaves 6 for the next round. Empty input succeeds without a call. On false, errno still
// holds the reason, so read it at once.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno_text(errno));
  std::string bytes;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    // Zero means end of file; the size is not asked beforehand, so a file that grows meanwhile is
    // read as far as it reaches.
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (bytes && !is_valid_utf8(*bytes)) {
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return bytes;
}

namespace {

constexpr std::string_view TEMP_PREFIX = "..nusk-tmp-";
constexpr std::size_t TEMP_DIGITS = 32;

std::string temporary_file_name() {
  std::string name(TEMP_PREFIX);
  // A UUID has 36 characters, 4 of them dashes, which leaves the 32 digits of TEMP_DIGITS.
  // is_temporary_file_name() must change along with this form, or leftovers are no longer
  // recognised.
  for (char c : uuid_v4()) {
    if (c != '-') name += c;
  }
  return name;
}

}  // namespace

bool is_temporary_file_name(std::string_view name) {
  if (name.size() != TEMP_PREFIX.size() + TEMP_DIGITS || !name.starts_with(TEMP_PREFIX)) {
    return false;
  }
  for (char c : name.substr(TEMP_PREFIX.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::expected<StagedFile, std::string> StagedFile::write_at(int folder_fd, const std::string& name,
                                                            std::string_view bytes, mode_t mode) {
  // A descriptor of its own lets the StagedFile outlive the caller's, as in write(), which closes
  // its folder on return.
  const int folder = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
  if (folder < 0) return std::unexpected(errno_text(errno));
  std::string temp = temporary_file_name();
  const int made =
      ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (made < 0) {
    // Kept because close() may change errno.
    const int code = errno;
    ::close(folder);
    return std::unexpected(errno_text(code));
  }
  UniqueFd fd(made);
  StagedFile staged(folder, std::move(temp), name);  // from here on, a failure removes the file
  // The umask may have narrowed the mode; set it exactly.
  if (::fchmod(fd.get(), mode) != 0) return std::unexpected(errno_text(errno));
  if (!write_all(fd.get(), bytes)) return std::unexpected(errno_text(errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(errno_text(errno));
  // Some file systems report a failed write as late as close(), so its result counts as well.
  if (fd.close_now() != 0) return std::unexpected(errno_text(errno));
  return staged;
}

std::expected<StagedFile, std::string> StagedFile::write(const std::filesystem::path& path,
                                                         std::string_view bytes, mode_t mode) {
  std::filesystem::path folder = path.parent_path();
  // A bare name such as "f.txt" has an empty parent path, which open() would refuse.
  if (folder.empty()) folder = ".";
  UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno_text(errno));
  return write_at(fd.get(), path.filename().string(), bytes, mode);
}

// temp_ is exchanged for an empty string, since a plain move leaves the source unspecified;
// otherwise the old object's destructor could remove the file now owned by the new one.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : folder_(std::exchange(other.folder_, -1)),
      temp_(std::exchange(other.temp_, {})),
      name_(std::move(other.name_)) {}

StagedFile::~StagedFile() {
  if (!temp_.empty()) ::unlinkat(folder_, temp_.c_str(), 0);
  if (folder_ >= 0) ::close(folder_);
}

std::expected<void, std::string> StagedFile::commit() {
  if (temp_.empty()) return std::unexpected(std::string("nothing staged"));
  // On failure temp_ stays set, so the destructor still removes the file; on success it is
  // cleared, which also turns a second call into "nothing staged".
  if (::renameat(folder_, temp_.c_str(), folder_, name_.c_str()) != 0) {
    return std::unexpected(errno_text(errno));
  }
  temp_.clear();
  return {};
}

std::expected<FileStamp, std::string> StagedFile::stamp() const {
  struct stat status {};
  // Once committed the temporary name is gone, so the final one is looked up.
  const std::string& name = temp_.empty() ? name_ : temp_;
  if (::fstatat(folder_, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(errno_text(errno));
  }
  return stamp_of(status);
}

std::expected<void, std::string> copy_file_atomic(const std::filesystem::path& source,
                                                  const std::filesystem::path& target, mode_t mode,
                                                  bool durable) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(errno_text(errno));
  struct stat status {};
  if (::fstat(in.get(), &status) != 0) return std::unexpected(errno_text(errno));
  // Checked on the open descriptor, so the file tested is the file read, even if the path is
  // replaced in between.
  if (!S_ISREG(status.st_mode)) return std::unexpected(errno_text(EINVAL));
  std::filesystem::path temp = target;
  temp.replace_filename(temporary_file_name());
  UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (out.get() < 0) return std::unexpected(errno_text(errno));
  auto fail = [&temp](int code) {
    ::unlink(temp.c_str());
    return std::unexpected(errno_text(code));
  };
  if (::fchmod(out.get(), mode) != 0) return fail(errno);
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    if (!write_all(out.get(), std::string_view(buffer, static_cast<size_t>(n)))) return fail(errno);
  }
  // Set after the last write, which would move the modification time on, and before the flush, so
  // that the times are flushed too.
  const struct timespec times[2] = {status.st_atim, status.st_mtim};
  if (::futimens(out.get(), times) != 0) return fail(errno);
  if (durable && ::fsync(out.get()) != 0) return fail(errno);
  if (out.close_now() != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  return {};
}

// The old file must be opened before the write: after the rename the path leads to the new file,
// and truncating that would destroy what was just written. O_NONBLOCK keeps the open from waiting
// on a FIFO without a reader.
std::expected<void, std::string> write_private_file_atomic(const std::filesystem::path& path,
                                                           std::string_view bytes, mode_t mode) {
  // The old file, held open across the rename: afterwards its link count says whether another
  // name still leads to it.
  UniqueFd old(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (auto written = write_file_atomic(path, bytes, mode); !written) return written;
  struct stat status {};
  // The rename takes one link from the old file: with a second hard link the count falls from 2 to
  // 1 and the content is emptied; without one it is 0 and nothing needs doing. If no old file
  // could be opened, this step is skipped.
  if (old.get() >= 0 && ::fstat(old.get(), &status) == 0 && S_ISREG(status.st_mode) &&
      status.st_nlink > 0) {
    (void)::ftruncate(old.get(), 0);
  }
  return {};
}

namespace {

// The body of both writers below: `modified` set gives the file that time, `durable` flushes it
// to disk before the rename.
std::expected<void, std::string> write_at(int folder_fd, const std::string& name,
                                          std::string_view bytes, mode_t mode, bool durable,
                                          const struct timespec* modified) {
  // Works on the caller's folder descriptor directly, without a duplicate, since nothing here
  // outlives the call.
  const std::string temp = temporary_file_name();
  UniqueFd fd(::openat(folder_fd, temp.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return std::unexpected(errno_text(errno));
  auto fail = [&](int code) {
    ::unlinkat(folder_fd, temp.c_str(), 0);
    return std::unexpected(errno_text(code));
  };
  if (::fchmod(fd.get(), mode) != 0) return fail(errno);
  if (!write_all(fd.get(), bytes)) return fail(errno);
  if (modified) {
    const struct timespec times[2] = {*modified, *modified};
    if (::futimens(fd.get(), times) != 0) return fail(errno);
  }
  if (durable && ::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close_now() != 0) return fail(errno);
  if (::renameat(folder_fd, temp.c_str(), folder_fd, name.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace

std::expected<void, std::string> write_file_atomic_at(int folder_fd, const std::string& name,
                                                      std::string_view bytes, mode_t mode) {
  return write_at(folder_fd, name, bytes, mode, true, nullptr);
}

std::expected<void, std::string> write_copy_at(int folder_fd, const std::string& name,
                                               std::string_view bytes, mode_t mode,
                                               const struct timespec& modified) {
  return write_at(folder_fd, name, bytes, mode, false, &modified);
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view bytes, mode_t mode) {
  auto staged = StagedFile::write(path, bytes, mode);
  if (!staged) return std::unexpected(staged.error());
  // If the rename fails, `staged` goes out of scope here and its destructor removes the temporary
  // file.
  return staged->commit();
}

}  // namespace nusk
