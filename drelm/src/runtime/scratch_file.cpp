/*
 * Spills bytes to a nameless temporary file and reads ranges of them back. Appends gather in a
 * fixed buffer that flush writes at the end of the file, and a Reader refills its own buffer from
 * its range. Both use positioned calls, so they share no file offset and several Readers can take
 * turns on one file. A range must be flushed before it is read.
 */
#include "runtime/scratch_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "drelm/error.hpp"

namespace drelm {
namespace {

// An unnamed file in `folder`, or -1 with errno set.
int open_unnamed(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  // Only errors that mean unnamed files are unsupported lead to the fallback; others, such as a
  // missing folder, go back to the caller.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  // No unnamed files here: a new name, made with O_EXCL (no link followed), removed at once.
  std::string name = (folder / "drelm-scratch-XXXXXX").string();
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named >= 0 && ::unlink(name.c_str()) != 0) {
    // The close may overwrite errno, so the cause of the failed unlink is kept across it.
    const int e = errno;
    ::close(named);
    errno = e;
    return -1;
  }
  return named;
}

}  // namespace

ScratchFile::ScratchFile(const std::filesystem::path& folder, std::string what)
    : what_(std::move(what)) {
  fd_ = open_unnamed(folder);
  if (fd_ < 0) fail("cannot create it");
  buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kWriteBuffer);
}

ScratchFile::~ScratchFile() {
  if (fd_ >= 0) ::close(fd_);
}

void ScratchFile::fail(const char* step) const {
  // Read first, because building the message may change errno. Zero means there is no system cause
  // to add.
  const int e = errno;
  throw adhoc_error("Cannot spill " + what_ + " to a temporary file: " + step +
                    (e != 0 ? std::string(": ") + std::strerror(e) : std::string()));
}

// Fills the buffer to the brim and flushes only when more bytes remain, so data of any size passes
// through in pieces.
void ScratchFile::append_slowly(const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    if (used_ == kWriteBuffer) flush();
    const std::size_t take = std::min(n, kWriteBuffer - used_);
    std::memcpy(buffer_.get() + used_, p, take);
    used_ += take;
    p += take;
    n -= take;
  }
}

void ScratchFile::flush() {
  std::size_t done = 0;
  while (done < used_) {
    errno = 0;
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped, and an
    // interrupted call is simply repeated.
    const ssize_t n =
        ::pwrite(fd_, buffer_.get() + done, used_ - done, static_cast<off_t>(written_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of nothing sets no errno, so it is reported as a full disk.
      if (n == 0) errno = ENOSPC;
      fail("write failed");
    }
    done += static_cast<std::size_t>(n);
  }
  // The counters move only once the whole buffer is written, which keeps size() unchanged by a
  // flush.
  written_ += used_;
  used_ = 0;
}

// The floor of 16 bytes keeps a requested size of zero from leaving refill with nothing to read
// into.
ScratchFile::Reader::Reader(const ScratchFile& file, std::uint64_t at, std::uint64_t end,
                            std::size_t buffer_bytes)
    : file_(&file), at_(at), end_(end), buffer_(std::max<std::size_t>(buffer_bytes, 16)) {}

void ScratchFile::Reader::refill() {
  if (at_ == end_) {
    // Cleared so that an old errno is not reported as the cause.
    errno = 0;
    file_->fail("read past the end of a run");
  }
  // With 100 bytes left and a buffer of 64, one refill takes 64 and the next 36, never going past
  // the range's end.
  const std::size_t want = static_cast<std::size_t>(
      std::min<std::uint64_t>(end_ - at_, static_cast<std::uint64_t>(buffer_.size())));
  std::size_t got = 0;
  while (got < want) {
    errno = 0;
    const ssize_t n =
        ::pread(file_->fd_, buffer_.data() + got, want - got, static_cast<off_t>(at_ + got));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ends before the range does, as when its bytes were not flushed.
    if (n <= 0) file_->fail("read failed");
    got += static_cast<std::size_t>(n);
  }
  at_ += want;
  pos_ = 0;
  fill_ = want;
}

void ScratchFile::Reader::bytes(std::string& out, std::size_t n) {
  while (n > 0) {
    // Refilling only when the buffer is used up loses no bytes, and lets one request span several
    // refills.
    if (pos_ == fill_) refill();
    const std::size_t take = std::min(n, fill_ - pos_);
    out.append(reinterpret_cast<const char*>(buffer_.data() + pos_), take);
    pos_ += take;
    n -= take;
  }
}

std::filesystem::path scratch_folder(const std::filesystem::path& own) {
  if (!own.empty()) return own;
  // With an error code the look-up does not throw; a failure falls back to /tmp.
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : tmp;
}

}  // namespace drelm
