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

#include "common/file_stamp.hpp"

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
  // A regular file of an ordinary file system (a kernel file does not count).
  bool is_regular_file() const;
  bool is_directory() const;
  std::uint64_t size() const;
  // Size, modification and change time as fstat gave them at the open.
  const FileStamp& stamp() const { return stamp_; }
  // The number of hard links to the file (names that lead to it).
  std::uint64_t link_count() const;
  // True for a file of a kernel file system (/proc, /sys): it reports itself as a regular file
  // but its size says nothing of what reading it gives.
  bool is_kernel_file() const;
  // True when `other` (links followed) is this very file: same device and inode.
  bool is_same_file_as(const std::filesystem::path& other) const;

  // The first `max_bytes` bytes of a regular file. Anything else fails: a folder with "Is a
  // directory", a device, FIFO, socket or kernel file with "not a regular file".
  std::expected<std::string, std::string> read_head(std::size_t max_bytes) const;
  // The whole regular file; `max_bytes` is read at most (a file that grew beyond it fails).
  // The same refusals as read_head.
  std::expected<std::string, std::string> read_all(std::uint64_t max_bytes) const;

  struct Entry {
    std::string name;           // bytes as the folder holds them
    bool is_directory = false;  // the entry itself, a link to a folder not counted
    bool is_regular_file = false;
    std::uint64_t size = 0;               // of the entry itself; 0 when its status cannot be read
    std::int64_t modified_ns = 0;         // its modification time, nanoseconds since the epoch
    std::int64_t changed_ns = 0;          // its change time, likewise
    std::uint64_t links = 0;              // its hard links
    std::uint64_t device = 0, inode = 0;  // which file it is; 0 when its status cannot be read
    FileStamp stamp() const { return FileStamp{size, modified_ns, changed_ns}; }
  };
  // The entries of a folder, "." and ".." left out, in the order the system lists them.
  std::expected<std::vector<Entry>, std::string> list() const;
  // True when what list() said of `entry` is what opening it from this folder finds, so far as
  // its kind and stamp go: it lies on this folder's own file system (no mount over it), and
  // that is an ordinary one (not /proc or /sys).
  bool lists_as_opened(const Entry& entry) const {
    return entry.device != 0 && entry.device == device_ && !kernel_;
  }
  // An entry of this folder, found from the folder's descriptor (whatever its path names
  // now). A link in the entry's place is followed only with `follow_link`; otherwise it opens
  // as the link itself, neither a file nor a folder.
  std::expected<OpenedPath, std::string> open_entry(const std::string& name,
                                                    bool follow_link = false) const;
  // The folder `name` of this folder, made (with `mode`) when missing. A link in its place is
  // never followed: it fails with "Too many levels of symbolic links", a file there with "Not a
  // directory".
  std::expected<OpenedPath, std::string> make_folder_entry(const std::string& name,
                                                           unsigned mode) const;
  // The folder `parts` below this folder (this folder itself for none), each level opened from
  // the one above and never through a link; with `make`, missing levels are made (with `mode`).
  // Whatever the paths name meanwhile, the folder handed back lies below this one. The error is
  // the system's text ("Too many levels of symbolic links" for a link, "Not a directory" for
  // anything else).
  std::expected<OpenedPath, std::string> folder_below(const std::vector<std::string>& parts,
                                                      bool make, unsigned mode = 0755) const;
  // Removes the entry `name` of this folder (a file or a link, never a folder), found from the
  // folder's descriptor: whatever the folder's path names now, only this folder changes. The
  // error is the system's text.
  std::expected<void, std::string> remove_entry(const std::string& name) const;
  // The descriptor itself (O_PATH), for the *at calls of a caller; owned by this object.
  int descriptor() const { return fd_; }

 private:
  OpenedPath(int fd, std::filesystem::path real_path, const void* status);
  // Takes `fd` (closed on failure; -1 reports errno).
  static std::expected<OpenedPath, std::string> from_descriptor(int fd);
  std::expected<int, std::string> reopen_for_reading(int flags) const;
  // Nothing for a regular file; else why it cannot be read.
  std::expected<void, std::string> not_readable() const;

  int fd_ = -1;
  std::filesystem::path real_path_;
  std::uint64_t device_ = 0, inode_ = 0, size_ = 0, links_ = 0;
  unsigned mode_ = 0;
  bool kernel_ = false;
  FileStamp stamp_;
};

}  // namespace nusk
