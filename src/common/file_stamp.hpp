// What fstat says of a file that changes whenever its bytes may have: its size, modification
// time and status-change time, each time in nanoseconds since the epoch. A program that edits a
// file can set its modification time back, but not its change time: any write, rename or
// replacement moves that one on.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace nusk {

struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;  // 0: not known
  bool operator==(const FileStamp&) const = default;
};

inline FileStamp stamp_of(const struct stat& st) {
  return FileStamp{
      static_cast<std::uint64_t>(st.st_size),
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
      static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

}  // namespace nusk
