// The one reader of files of the vault (and of a sync target the ingest writes into). A file is
// found from its opened folder, never through a link in its own place, and judged by what was
// opened: a regular file of its own (a link, a folder, a FIFO, a device or a kernel file is
// refused), not one of Nusk's private files nor a file with more than one hard link, lying
// inside the given folder once links and ".." are resolved, and read up to a bound. What is
// read is what was judged: swapping a path component for a link after the open changes nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "common/opened_path.hpp"
#include "config/private_files.hpp"

namespace nusk {

// No conversation file larger than this is read.
inline constexpr std::uint64_t MAX_CONVERSATION_FILE_BYTES = 256u << 20;

// Refusal texts of the reader (the system's own texts for the rest: "No such file or
// directory", "Is a directory", "Permission denied").
inline constexpr const char* VAULT_FILE_NOT_REGULAR = "not a regular file";
inline constexpr const char* VAULT_FILE_PRIVATE =
    "refused: one of Nusk's private files, or a file with more than one hard link";
inline constexpr const char* VAULT_FILE_OUTSIDE = "refused: the file lies outside the vault";
inline constexpr const char* VAULT_FILE_NOT_UTF8 = "stream did not contain valid UTF-8";

// The file `path` opened as a file of the folder `root` (usually the vault), by the rules
// above; nothing is read yet. Errors: the texts above, or the system's.
std::expected<OpenedPath, std::string> open_vault_file(const std::filesystem::path& path,
                                                       const std::filesystem::path& root);

// The entry `name` of the opened folder `folder`, judged by the same rules (the folder is taken
// as lying inside the vault: its caller opened it so).
std::expected<OpenedPath, std::string> open_vault_entry(const OpenedPath& folder,
                                                        const std::string& name);

// Whether open_vault_entry(folder, entry.name) opens the listed `entry`, judged from the listing
// alone (its kind, links and identity against `secrets`) when the folder lists it as it would
// open it (OpenedPath::lists_as_opened); none otherwise, and the caller opens it to know.
std::optional<bool> is_listed_vault_file(const OpenedPath& folder, const OpenedPath::Entry& entry,
                                         const PrivateFiles& secrets);

// The whole file, of at most `max_bytes` ("file is larger than 256 MiB" beyond it).
std::expected<std::string, std::string> read_vault_file(
    const std::filesystem::path& path, const std::filesystem::path& root,
    std::uint64_t max_bytes = MAX_CONVERSATION_FILE_BYTES);

// The same, checked to be UTF-8 (VAULT_FILE_NOT_UTF8 otherwise).
std::expected<std::string, std::string> read_vault_text(
    const std::filesystem::path& path, const std::filesystem::path& root,
    std::uint64_t max_bytes = MAX_CONVERSATION_FILE_BYTES);

// The whole file read from an opened one, bounded and UTF-8 checked as read_vault_text.
std::expected<std::string, std::string> read_opened_vault_text(
    const OpenedPath& file, std::uint64_t max_bytes = MAX_CONVERSATION_FILE_BYTES);

}  // namespace nusk
