// The browser extension packed into one zip archive, "nusk-extension.zip" in the data folder,
// rewritten on every request.
//
// Where the extension's folder is looked for, first match wins: the folder a test names
// (set_extension_folder), "<program folder>/../share/nusk/extension", then the source tree's
// "extension" folder as fixed when the program was built; this build ships none, so without a
// test's folder the answer is "Could not find extension folder".
//
// The archive (fixed form): one entry per file below the folder (its path relative to the
// folder with "/" separators, Deflate at level 6, Unix mode 0100644) and one per folder below it
// (the relative path and "/", stored, mode 040755), in the walk's order (a folder before what it
// holds, each folder as the system lists it; folder links are not entered; a file link is packed
// as the file it leads to only when that file lies inside the extension folder, other links,
// special files, files with more than one hard link and Nusk's private files are skipped with a
// warning; no file above 64 MiB is read), every entry dated
// 1980-01-01 00:00:00 (DOS date 0x0021, time 0), no comment, nothing encrypted. So packing the
// same folder twice gives the same bytes. The archive is written under a temporary name and
// renamed into place by the zip writer, so a failure leaves the earlier archive whole; a link
// in the archive's place is never followed ("Failed to create zip: Too many levels of symbolic
// links").
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace nusk::server {

// Names the extension's folder for the process (tests); none restores the search.
void set_extension_folder(std::optional<std::filesystem::path> folder);

// The extension's folder by the rule above, or none.
std::optional<std::filesystem::path> find_extension_folder();

// Packs `folder` into `archive` as above. Errors: "Failed to create zip: ", "Walk error: ",
// "Strip prefix error: ", "Zip start_file error: ", "Read error: ", "Zip write error: ",
// "Zip add_directory error: ", "Zip finish error: ", each with the cause.
std::expected<void, std::string> pack_extension(const std::filesystem::path& folder,
                                                const std::filesystem::path& archive);

// The command's body: finds the folder, packs it into the data folder's archive and gives the
// archive's path. Errors: "Could not find extension folder", the data folder's, pack_extension's.
std::expected<std::string, std::string> extension_zip();

}  // namespace nusk::server
