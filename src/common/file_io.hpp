// Whole-file reading and crash-safe whole-file writing for the data folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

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

}  // namespace nusk
