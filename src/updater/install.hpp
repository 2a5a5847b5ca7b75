// Replacing the program's own executable with a verified update.
//
// The program's folder is opened once, when the updater is made at start: staging and the
// rename go through that descriptor, whatever the folder's path names later (a link swapped into
// it writes nothing elsewhere). A staged update is a file beside the program under a temporary
// name ("..nusk-tmp-" and 32 hexadecimal digits), with the program's permission bits but set-uid
// and set-gid; the rename over the program keeps the old program or the new one whole after a
// crash, and what a killed run left staged is removed when the next one opens the folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/file_io.hpp"
#include "common/unique_fd.hpp"

namespace nusk::updater {

class ProgramFolder {
 public:
  // Opens the folder of `target` (an absolute file path) and removes the staged files an earlier
  // run left in it. When it cannot be opened, every later call gives the reason.
  explicit ProgramFolder(std::filesystem::path target);

  // Writes `bytes` beside the program under a temporary name and flushes them to disk; the
  // file is removed when the StagedFile is dropped uninstalled. Refused, changing nothing, when
  // the program is not a regular file (a link, a folder, gone) or its folder cannot be written;
  // the error names the file and the cause. The caller verifies `bytes` first: nothing
  // unverified reaches this folder.
  std::expected<StagedFile, std::string> stage(std::string_view bytes) const;

  // Renames `staged` over the program, which must still be a regular file, and flushes the
  // folder. Call at most once per StagedFile.
  std::expected<void, std::string> install(StagedFile& staged) const;

  const std::filesystem::path& target() const { return target_; }

 private:
  std::expected<mode_t, std::string> program_mode() const;
  std::string refusal(const std::string& cause) const;

  std::filesystem::path target_;
  std::string name_;
  UniqueFd folder_;
  std::string error_;  // why the folder is not open
};

// Stages `bytes` and installs them at once.
std::expected<void, std::string> install_executable(const ProgramFolder& folder,
                                                    std::string_view bytes);

// The program's own executable as the system names it now (read it before any install: once
// replaced, the running image has no name).
std::expected<std::filesystem::path, std::string> own_executable();

}  // namespace nusk::updater
