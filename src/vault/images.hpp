// Conversation images: decoded from the payload's Base64 and saved into the platform folder's
// "assets" folder, where the asset route serves them. Names that could reach outside that folder
// are refused; an image already present is left untouched; a new image is written to a
// temporary file and renamed, so a failed write never leaves a partial image behind.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nusk {

struct IngestPayload;

struct ImageSaveResult {
  std::string filename;
  bool ok = false;  // saved now or already present
};

// One entry per image of the payload, in order. Never fails as a whole: each problem is logged
// (target nusk_lib::vault) and shows as ok = false.
std::vector<ImageSaveResult> save_ingest_images(
    const IngestPayload& payload, const std::optional<std::filesystem::path>& target_dir,
    const std::filesystem::path& vault_root);

// The same with the data folder's vault.
std::vector<ImageSaveResult> save_ingest_images(
    const IngestPayload& payload, const std::optional<std::filesystem::path>& target_dir);

}  // namespace nusk
