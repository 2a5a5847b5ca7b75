// Whether a path lies inside a folder, as the file system resolves both.
#pragma once

#include <filesystem>

namespace nusk {

// True when `path` and `folder` both resolve (links followed) and `folder` is a leading run of
// `path`'s components (a folder counts as inside itself). False when either cannot be resolved.
bool lies_inside_folder(const std::filesystem::path& path, const std::filesystem::path& folder);

// Removes the file or link `path` when it lies inside `folder`: the folder that holds it is
// opened once and judged by where it really lies, and the name is removed from that opened
// folder, so no link on the way nor a folder swapped in meanwhile leads the removal elsewhere.
// A folder is never removed. False when nothing was removed (outside `folder`, missing, a
// folder, or the removal failed).
bool remove_file_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace nusk
