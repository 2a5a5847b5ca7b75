// Temporary files that the writers leave behind when the process dies mid-write: a vault file
// or an image is written to a temporary name beside its final one and renamed into place, so a
// crash can leave only such a file, never a half-written final one.
#pragma once

#include <filesystem>
#include <string_view>

namespace nusk {

// True for the names the atomic writer and the image writer give their temporary files
// (".<name>.tmp-<hex>" and ".image-<uuid>.part").
bool is_temporary_file_name(std::string_view name);

// Removes such files from the platform folders of `vault` and their `assets` folders; returns
// how many were removed. Only the running instance may call it (it holds the data folder's
// lock), so no writer of another process is cut short.
std::size_t remove_stale_temporary_files(const std::filesystem::path& vault);

}  // namespace nusk
