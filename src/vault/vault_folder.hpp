// Folders of the vault (and of a sync target) as the writers reach them: the root is opened by
// its path (links in that path followed: it is the place the user chose), and every level below
// it from the one above without following a link. A platform folder or an assets folder that is
// a link, or is swapped for one meanwhile, fails the write ("Too many levels of symbolic
// links") instead of leading it elsewhere; the writers then create, replace, rename and remove
// only inside the folder they opened, never by a path checked earlier.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "common/opened_path.hpp"

namespace nusk {

// The folder `parts` below `root` (`root` itself for none); with `make`, `root` and the missing
// levels are made. Errors: the system's text.
std::expected<OpenedPath, std::string> open_vault_folder(const std::filesystem::path& root,
                                                         const std::vector<std::string>& parts,
                                                         bool make);

// A file of the vault named by its path below `root`: its folder, opened as above, and its
// name in it. Errors: VAULT_FILE_OUTSIDE (vault/vault_file.hpp) when `path` does not lie below
// `root` as spelled, or the system's text.
struct VaultPlace {
  OpenedPath folder;
  std::string name;
};
std::expected<VaultPlace, std::string> open_vault_place(const std::filesystem::path& path,
                                                        const std::filesystem::path& root);

// The folder `root`/<platform> a capture writes into, made when missing, with its "assets"
// folder below it when `assets`. For a sync target (`sync_target`) it is refused when it lies in
// Nusk's data folder (a target of the home folder and the platform ".nusk" would). Errors:
// "Invalid platform name: {platform}", "Failed to create directory: {cause}".
std::expected<OpenedPath, std::string> open_capture_folder(const std::filesystem::path& root,
                                                           const std::string& platform,
                                                           bool sync_target, bool assets = false);

}  // namespace nusk
