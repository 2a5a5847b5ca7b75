// Whether a path lies inside a folder, as the file system resolves both.
#pragma once

#include <filesystem>

namespace nusk {

// True when `path` and `folder` both resolve (links followed) and `folder` is a leading run of
// `path`'s components (a folder counts as inside itself). False when either cannot be resolved.
bool lies_inside_folder(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace nusk
