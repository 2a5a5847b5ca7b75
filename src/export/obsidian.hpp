// Mirroring the vault's Markdown files into an Obsidian vault: each vault file at relative path
// P is copied to "Nusk"/P inside the Obsidian vault's folder (folders made as needed); a copy
// whose size equals the source's and whose modification time is not earlier is up to date and
// left alone. Only regular *.md files take part (never images or other files); nothing is ever
// removed from the Obsidian vault. Logs under "nusk_lib::export".
//
// Each copy is written under a temporary name in its folder, takes the source's modification
// time, and is renamed over the target, so a reader of the Obsidian vault never sees half a
// file and two exports at once (the manual one and the automatic one) never interleave.
#pragma once

#include <expected>
#include <string>

#include "records/vault.hpp"

namespace nusk {

// Exports the data folder's vault into `obsidian_path`, then records the path (exactly as
// given) and the time in config.toml as obsidian_vault_path and obsidian_last_sync_at (a failure
// there is only logged). `duration_ms` runs from the start to the end of the copying. The first
// failure ends the export; what was copied stays and nothing is recorded. Errors: the data
// folder's, "Not an Obsidian vault: missing .obsidian/ directory at {path}", "Strip prefix
// failed for {path}: {cause}", "Create dir {folder} failed: {cause}", "Copy {source} → {target}
// failed: {cause}".
std::expected<ObsidianExportResult, std::string> export_to_obsidian(
    const std::string& obsidian_path);

// Whether `path` is an existing folder (links followed), and whether it holds a folder
// ".obsidian". A file or a missing path gives false and false. Never fails.
ExportPathCheck is_obsidian_vault(const std::string& path);

}  // namespace nusk
