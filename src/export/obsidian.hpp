// Mirroring the vault's Markdown files into an Obsidian vault: each vault file at relative path
// P is copied to "Nusk"/P inside the Obsidian vault's folder (folders made as needed). What each
// copy was when the export wrote it (size and time) is recorded in the data folder, keyed by the
// copy's path with the Obsidian vault resolved (so "~/Obs/.", "~/Obs//" and a link to ~/Obs are
// one target): a copy is written again only when its vault file changed since then, so an edit
// made in Obsidian to a copy whose vault file did not change is kept (counted in files_kept). A
// copy without a record whose size equals the source's and whose modification time is not
// earlier is up to date and left alone. Only regular *.md files take part (never images or
// other files); nothing is ever removed from the Obsidian vault. The record keeps only lines of
// copies that exist; it is read only as a regular file of its own (no link followed) of at most
// 64 MiB, and any other one counts as empty, with a warning. Logs under "nusk_lib::export".
//
// The Obsidian vault is opened once, and its Nusk folder once (a link there followed and judged
// as resolved); every folder below is opened or made from the one above it and never through a
// link, and each copy is written inside its opened folder. So a link below Nusk/ is never
// entered (the export stops there), a link at a copy's name is replaced by the copy, and a
// Nusk folder swapped for a link during an export changes nothing of where it writes.
//
// Each copy is written under a temporary name in its folder, takes the source's modification
// time, and is renamed over the target, so a reader of the Obsidian vault never sees half a
// file. Exports run one at a time; each first removes the temporary files that a killed export
// left in the Obsidian vault's Nusk folder (the writer's exact names only).
#pragma once

#include <expected>
#include <string>

#include "records/vault.hpp"

namespace nusk {

// Exports the data folder's vault into `obsidian_path`, then records the path (exactly as
// given) and the time in config.toml as obsidian_vault_path and obsidian_last_sync_at (a failure
// there is only logged). `duration_ms` runs from the start to the end of the copying. The first
// failure ends the export; what was copied stays and nothing is recorded. Errors: the data
// folder's, "Not an Obsidian vault: missing .obsidian/ directory at {path}", "Cannot export
// into Nusk's own vault: {path} lies inside {vault}" or "... {path}/Nusk holds {vault}",
// "Cannot export into Nusk's data folder: {path} lies inside {data}" (where {path} is the
// folder given, or its Nusk folder when that is what leads there, links resolved), "Strip
// prefix failed for {path}: {cause}", "Create dir {folder} failed: {cause}" ("Too many levels
// of symbolic links" for a link), "Copy {source} → {target} failed: {cause}".
std::expected<ObsidianExportResult, std::string> export_to_obsidian(
    const std::string& obsidian_path);

// Whether `path` is an existing folder (links followed), and whether it holds a folder
// ".obsidian". A file or a missing path gives false and false. Never fails.
ExportPathCheck is_obsidian_vault(const std::string& path);

}  // namespace nusk
