// Temporary files that the writers leave behind when the process dies mid-write: a vault file
// or an image is written to a temporary name beside its final one and renamed into place, so a
// crash can leave only such a file, never a half-written final one. Only names that the atomic
// writer alone can make are taken for such files (common/file_io.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>

#include "common/file_io.hpp"

namespace nusk {

// Removes the atomic writer's temporary files (is_temporary_file_name) from the platform
// folders of `vault` and their `assets` folders, those last modified before `modified_before`
// (nanoseconds since the epoch; every one by default); returns how many were removed. Only the
// running instance may call it (it holds the data folder's lock), so no writer of another
// process is cut short; given the time its process started, it may run beside the process's
// own writers, whose files are newer.
std::size_t remove_stale_temporary_files(
    const std::filesystem::path& vault,
    std::int64_t modified_before = std::numeric_limits<std::int64_t>::max());

}  // namespace nusk
