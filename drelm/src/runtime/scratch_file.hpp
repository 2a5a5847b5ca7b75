// An unnamed temporary file for the runs of a build larger than its memory bound. It is made in
// a folder with no name (O_TMPFILE; where the file system has no unnamed files, under a fresh
// name made exclusively, which follows no link, and removed at once), is only ever appended to,
// then read back by ranges, and goes with the object or the process. Not for several threads.
//
// Failures are thrown as ad-hoc reports "Cannot spill <what> to a temporary file: <step>" with
// the system's cause.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace drelm {

class ScratchFile {
 public:
  // A new empty file in `folder`; `what` names the contents in errors.
  ScratchFile(const std::filesystem::path& folder, std::string what);
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // Appends bytes at the end, through a buffer: what fits is copied there at once.
  void append(const void* data, std::size_t n) {
    if (n <= kWriteBuffer - used_) {
      std::memcpy(buffer_.get() + used_, data, n);
      used_ += n;
      return;
    }
    append_slowly(data, n);
  }
  void append_varint(std::uint64_t v) {
    if (kWriteBuffer - used_ < 10) flush();
    std::uint8_t* out = buffer_.get() + used_;
    for (; v >= 0x80; v >>= 7) *out++ = static_cast<std::uint8_t>(v | 0x80);
    *out++ = static_cast<std::uint8_t>(v);
    used_ = static_cast<std::size_t>(out - buffer_.get());
  }
  // The bytes appended so far.
  std::uint64_t size() const { return written_ + used_; }
  // Writes what the buffer holds to the file.
  void flush();

  // Reads the range [at, end) of what was appended and flushed, `buffer_bytes` at a time.
  class Reader {
   public:
    Reader(const ScratchFile& file, std::uint64_t at, std::uint64_t end, std::size_t buffer_bytes);
    bool at_end() const { return pos_ == fill_ && at_ == end_; }
    std::uint8_t byte() {
      if (pos_ == fill_) refill();
      return buffer_[pos_++];
    }
    // A varint (seven bits a byte, the last byte's high bit clear).
    std::uint64_t varint() {
      std::uint64_t u = 0;
      for (unsigned shift = 0;; shift += 7) {
        const std::uint8_t b = byte();
        u |= static_cast<std::uint64_t>(b & 0x7f) << shift;
        if ((b & 0x80) == 0) return u;
      }
    }
    // `n` bytes appended to `out`.
    void bytes(std::string& out, std::size_t n);

   private:
    void refill();

    const ScratchFile* file_;
    std::uint64_t at_, end_;  // the file's bytes not yet in the buffer
    std::vector<std::uint8_t> buffer_;
    std::size_t pos_ = 0, fill_ = 0;
  };

 private:
  static constexpr std::size_t kWriteBuffer = std::size_t{1} << 18;

  void append_slowly(const void* data, std::size_t n);
  [[noreturn]] void fail(const char* step) const;

  int fd_ = -1;
  std::string what_;
  std::unique_ptr<std::uint8_t[]> buffer_;  // kWriteBuffer bytes, the first used_ filled
  std::size_t used_ = 0;
  std::uint64_t written_ = 0;
};

// The folder for a build's temporary files: `own` (a store's) when given, else the system's
// temporary folder.
std::filesystem::path scratch_folder(const std::filesystem::path& own);

}  // namespace drelm
