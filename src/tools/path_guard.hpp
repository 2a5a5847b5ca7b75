// The path guard of the filesystem and PDF tools: every path must lie inside one of the folders
// the user listed under fs_allowed_paths, after links, "." and ".." are resolved; the data
// folder's secrets are refused even there. Below an allowed folder, hidden files and folders (a
// name beginning with ".", where keys and tokens live) and Nusk's data folder are neither
// listed nor read, unless the allowed folder itself lies inside them. The path is opened once and
// judged by what was opened, so the caller reads exactly the file the guard accepted.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/opened_path.hpp"
#include "config/app_config.hpp"

namespace nusk::tools {

// The opened path (its real_path() the canonical form), or the refusal text (without the
// "Error: " the tools put before it).
std::expected<OpenedPath, std::string> resolve_allowed_path(std::string_view requested,
                                                            const AppConfig& config);

// The roots a refusal names: the filesystem tools' allowed folders or the knowledge base's.
enum class Roots { Allowed, KnowledgeBase };

// Why the real path `real`, inside the real root folder `root`, is not read: a hidden name on
// the way below `root` ("is hidden: '{hidden}' below the allowed folder '{root}' begins with
// ".", ..."), or Nusk's data folder when `root` does not lie inside it ("lies in Nusk's data
// folder '{data}', ..."); none when it may be read. The text says how to allow it, in the words
// of `roots`.
std::optional<std::string> hidden_below(const std::filesystem::path& real,
                                        const std::filesystem::path& root,
                                        Roots roots = Roots::Allowed);

// "  - {entry}" per configured entry, joined with line feeds; "  (none configured)" for none.
std::string format_allowed_paths(const AppConfig& config);

// "1023 B", "1.5 KB", "1.0 MB", "2.0 GB".
std::string format_file_size(std::uint64_t bytes);

// The lines of a text: split at "\n", a "\r" before it dropped, no empty line after a final
// "\n"; an empty text has none.
std::vector<std::string_view> split_text_lines(std::string_view text);

}  // namespace nusk::tools
