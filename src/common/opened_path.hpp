// A file or folder opened once by its path, with every later decision taken from the open
// descriptor: what it is and which file it is (fstat: kind, size, device and inode), where it
// really lies (the kernel's own name for the descriptor, links and ".." resolved), and what it
// holds (read through the descriptor). Swapping a component of the path for a link after the
// open changes nothing of what was opened, so a check made on an OpenedPath holds for what is
// read through it.
//
// The descriptor is opened for its path only (O_PATH): it reads nothing, needs no read right
// and never blocks (a FIFO, a device); reading reopens the same file through the descriptor.
// Linux only: the real path and the reopening go through /proc/self/fd, and without /proc
// nothing opens.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nusk {

class OpenedPath {
 public:
  // Opens `path`, following links (a link as the last component too). The error is the
  // system's text ("No such file or directory").
  static std::expected<OpenedPath, std::string> open(const std::filesystem::path& path);

  OpenedPath(OpenedPath&& other) noexcept;
  OpenedPath& operator=(OpenedPath&& other) noexcept;
  OpenedPath(const OpenedPath&) = delete;
  OpenedPath& operator=(const OpenedPath&) = delete;
  ~OpenedPath();

  // The absolute canonical path of what was opened.
  const std::filesystem::path& real_path() const { return real_path_; }
  bool is_regular_file() const;
  bool is_directory() const;
  std::uint64_t size() const;
  // True when `other` (links followed) is this very file: same device and inode.
  bool is_same_file_as(const std::filesystem::path& other) const;

  // The first `max_bytes` bytes of a regular file.
  std::expected<std::string, std::string> read_head(std::size_t max_bytes) const;
  // The whole regular file; `max_bytes` is read at most (a file that grew beyond it fails).
  std::expected<std::string, std::string> read_all(std::uint64_t max_bytes) const;

  struct Entry {
    std::string name;           // bytes as the folder holds them
    bool is_directory = false;  // the entry itself, a link to a folder not counted
    bool is_regular_file = false;
    std::uint64_t size = 0;  // of the entry itself; 0 when its status cannot be read
  };
  // The entries of a folder, "." and ".." left out, in the order the system lists them.
  std::expected<std::vector<Entry>, std::string> list() const;
  // An entry of this folder, found from the folder's descriptor (whatever its path names
  // now). A link in the entry's place is followed only with `follow_link`; otherwise it opens
  // as the link itself, neither a file nor a folder.
  std::expected<OpenedPath, std::string> open_entry(const std::string& name,
                                                    bool follow_link = false) const;

 private:
  OpenedPath(int fd, std::filesystem::path real_path, const void* status);
  // Takes `fd` (closed on failure; -1 reports errno).
  static std::expected<OpenedPath, std::string> from_descriptor(int fd);
  std::expected<int, std::string> reopen_for_reading(int flags) const;

  int fd_ = -1;
  std::filesystem::path real_path_;
  std::uint64_t device_ = 0, inode_ = 0, size_ = 0;
  unsigned mode_ = 0;
};

}  // namespace nusk
