// Whole-file reading and crash-safe whole-file writing for the data folder.
#pragma once

#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <sys/types.h>

#include "common/file_stamp.hpp"

namespace nusk {

// Reads the whole file as bytes. The error is the system's text ("No such file or directory",
// "Is a directory").
std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path);

// Reads the whole file and checks that it is UTF-8; a file that is not gives the error
// "stream did not contain valid UTF-8".
std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path);

// Writes `bytes` as the whole content of `path`: to a new temporary file in the same folder
// with permissions `mode`, flushed to disk, then renamed over `path`. A crash leaves either
// the old file or the new one, never a mix; a failure removes the temporary file. The error
// is the system's text.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view bytes, mode_t mode);

// The same for a private file (a token, the settings, the secrets): once the new content is in
// place, an earlier content that another name still holds (a hard link made to the old file)
// is emptied, so replacing a secret leaves no old copy readable under another name.
std::expected<void, std::string> write_private_file_atomic(const std::filesystem::path& path,
                                                           std::string_view bytes, mode_t mode);

// The same inside the folder open as `folder_fd` (any descriptor of a folder, O_PATH too): the
// temporary file is made in that very folder and renamed to `name` within it, whatever the
// folder's path names meanwhile. A link at `name` is replaced, never followed.
std::expected<void, std::string> write_file_atomic_at(int folder_fd, const std::string& name,
                                                      std::string_view bytes, mode_t mode);

// The same for a copy that a crash may lose (not flushed to disk), which takes `modified` as
// its access and modification time.
std::expected<void, std::string> write_copy_at(int folder_fd, const std::string& name,
                                               std::string_view bytes, mode_t mode,
                                               const struct timespec& modified);

// Copies the regular file `source` over `target`: the bytes go to a new temporary file in the
// target's folder with permissions `mode`, which takes the source's modification time, and that
// file is renamed over `target`. A reader never sees half a copy, and two copies onto one target
// at once never interleave (the later rename wins whole). The source is opened without following
// a link in its last component (a link fails, "Too many levels of symbolic links"). `durable`
// flushes the copy to disk before the rename. A failure removes the temporary file. The error is
// the system's text.
std::expected<void, std::string> copy_file_atomic(const std::filesystem::path& source,
                                                  const std::filesystem::path& target, mode_t mode,
                                                  bool durable);

// The same in two steps, for a caller that records the file elsewhere before it appears: the
// bytes are written and flushed under a temporary name in the folder of `path`, and commit()
// renames them into place. A StagedFile dropped before its commit removes its temporary file.
// The folder is opened once, at write(): the commit renames inside that folder, whatever its
// path names meanwhile.
class StagedFile {
 public:
  static std::expected<StagedFile, std::string> write(const std::filesystem::path& path,
                                                      std::string_view bytes, mode_t mode);
  // The same inside the folder open as `folder_fd` (any descriptor of a folder, O_PATH too;
  // the StagedFile keeps a descriptor of its own), to be renamed to `name` within it.
  static std::expected<StagedFile, std::string> write_at(int folder_fd, const std::string& name,
                                                         std::string_view bytes, mode_t mode);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  ~StagedFile();

  // Renames the file over its name; the error is the system's text (the temporary file is then
  // removed). Call at most once.
  std::expected<void, std::string> commit();

  // What fstat says of the staged file: before commit(), its size and modification time are
  // those its rename keeps (the change time moves on); after, of the file at its name. The error
  // is the system's text.
  std::expected<FileStamp, std::string> stamp() const;

 private:
  StagedFile(int folder, std::string temp, std::string name)
      : folder_(folder), temp_(std::move(temp)), name_(std::move(name)) {}
  int folder_ = -1;   // owned; -1 once moved from
  std::string temp_;  // empty once committed or moved from
  std::string name_;
};

// True for the names of the temporary files above: "..nusk-tmp-" and 32 lower-case hexadecimal
// digits, nothing more. No name that reaches the vault from outside can have this form (an
// image name may not hold "..", a conversation file name ends in ".md"), so a file of such a
// name is always one of ours, left behind by a crash.
bool is_temporary_file_name(std::string_view name);

}  // namespace nusk
