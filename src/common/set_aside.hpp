// Keeping a damaged store for the user instead of deleting it: the file or folder is renamed
// beside itself to "<path>.broken-<UTC time>", a name the user can find and that no store opens.
#pragma once

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace nusk {

// Renames `path` to "<path>.broken-<UTC time>" ("-2", "-3", ... after it when that name is
// taken), never over an existing file, and each existing "<path><suffix>" of `companions` to
// "<new path><suffix>" (SQLite's "-wal" and "-shm" beside index.db), so the kept copy opens as it
// was. The new path, or the rename's error.
std::expected<std::filesystem::path, std::string> move_broken_aside(
    const std::filesystem::path& path, std::initializer_list<std::string_view> companions = {});

}  // namespace nusk
