// Where everything of Nusk lies: the data folder "$HOME/.nusk" and the files and folders in it.
//
// Every function looks the home folder up again (through nusk::home_dir, so tests can replace
// it) and fails with "Could not determine home directory" when there is none. Paths are only
// built here: nothing is created, canonicalised or tested for existence.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nusk {

inline constexpr std::string_view HOME_DIR_ERROR = "Could not determine home directory";

// The platforms, in the order their vault folders are created.
inline constexpr std::array<std::string_view, 5> PLATFORMS = {"chatgpt", "claude", "gemini", "grok",
                                                              "kimi"};

using PathResult = std::expected<std::filesystem::path, std::string>;

PathResult data_dir();
PathResult vault_dir();
// vault/<platform>/assets; the platform is joined unchanged, so callers validate it first.
PathResult assets_dir(std::string_view platform);
PathResult token_path();
PathResult config_path();
PathResult tools_md_path();
// The 0600 file that holds the API keys where no Secret Service runs.
PathResult secrets_path();
PathResult python_runtime_dir();
PathResult node_runtime_dir();

// Folders as a user types them: a leading "~" alone or before a "/" stands for the home folder,
// as a shell reads it ("~/code" would otherwise be looked for under a folder named "~"). Other
// texts ("~name/x", "a/~"), and every text when no home folder is known, stay as they are. The
// one rule for every folder the user types: the folder settings (expanded as they are loaded
// and saved), and the folders that commands receive (a check, an export, a folder added).
std::string with_home_expanded(std::string path);
std::vector<std::string> with_home_expanded(std::vector<std::string> paths);

}  // namespace nusk
