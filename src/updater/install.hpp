// Replacing the program's own executable with a verified update.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace nusk::updater {

// Writes `bytes` beside `target` under a temporary name with `target`'s permission bits,
// flushes it to disk and renames it over `target`, then flushes the folder: a crash leaves the
// old program or the new one whole. Refused, changing nothing, when `target` is not a regular
// file (a link, a folder, gone) or its folder cannot be written; the error names the file and
// the cause. The caller verifies `bytes` first: nothing unverified reaches this folder.
std::expected<void, std::string> install_executable(const std::filesystem::path& target,
                                                    std::string_view bytes);

// The program's own executable as the system names it now (read it before any install: once
// replaced, the running image has no name).
std::expected<std::filesystem::path, std::string> own_executable();

}  // namespace nusk::updater
