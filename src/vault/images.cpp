#include "vault/images.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <system_error>

#include "common/base64.hpp"
#include "common/file_io.hpp"
#include "common/logging.hpp"
#include "config/paths.hpp"
#include "records/ingest.hpp"
#include "vault/markdown_writer.hpp"

namespace nusk {
namespace {

std::vector<ImageSaveResult> all_failed(const std::vector<ImagePayload>& images) {
  std::vector<ImageSaveResult> out;
  for (const auto& image : images) out.push_back({image.filename, false});
  return out;
}

std::filesystem::path canonical_or(const std::filesystem::path& p,
                                   const std::filesystem::path& fallback) {
  std::error_code ec;
  auto c = std::filesystem::canonical(p, ec);
  return ec ? fallback : c;
}

bool starts_with_path(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto [root_end, _] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end();
}

bool save_one(const ImagePayload& image, const std::filesystem::path& assets,
              const std::filesystem::path& canonical_assets) {
  auto log = logger("nusk_lib::vault");
  const std::string& name = image.filename;
  // A NUL byte would cut the name short at the system call, naming another file.
  if (name.find("..") != std::string::npos ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    log->error("Rejected image filename with path traversal characters: {}", name);
    return false;
  }
  std::filesystem::path q = assets / name;
  std::error_code ec;
  bool exists = std::filesystem::exists(q, ec);
  std::filesystem::path resolved =
      exists ? canonical_or(q, q) : canonical_or(q.parent_path(), assets) / name;
  if (!starts_with_path(resolved, canonical_assets)) {
    log->error("Rejected image path outside assets dir: {}", resolved.string());
    return false;
  }
  if (exists) {
    log->debug("Image already exists, skipping: {}", q.string());
    return true;
  }
  auto bytes = base64_decode(image.base64_data);
  if (!bytes) {
    log->error("Failed to decode base64 for {}: {}", name, bytes.error());
    return false;
  }
  if (auto r = write_file_atomic(q, *bytes, 0644); !r) {
    log->error("Failed to write image {}: {}", q.string(), r.error());
    return false;
  }
  log->info("Saved image: {} ({} bytes)", q.string(), bytes->size());
  return true;
}

}  // namespace

std::vector<ImageSaveResult> save_ingest_images(
    const IngestPayload& payload, const std::optional<std::filesystem::path>& target_dir,
    const std::filesystem::path& vault_root) {
  if (!payload.images || payload.images->empty()) return {};
  const auto& images = *payload.images;
  auto log = logger("nusk_lib::vault");
  if (!is_plain_folder_name(payload.platform)) {
    log->error("Failed to determine assets dir: {}", "Invalid platform name: " + payload.platform);
    return all_failed(images);
  }
  std::filesystem::path assets =
      (target_dir ? *target_dir : vault_root) / payload.platform / "assets";
  std::error_code ec;
  std::filesystem::create_directories(assets, ec);
  if (ec) {
    log->error("Failed to create assets dir {}: {}", assets.string(), ec.message());
    return all_failed(images);
  }
  std::filesystem::path canonical_assets = canonical_or(assets, assets);
  std::vector<ImageSaveResult> out;
  for (const auto& image : images) {
    out.push_back({image.filename, save_one(image, assets, canonical_assets)});
  }
  return out;
}

std::vector<ImageSaveResult> save_ingest_images(
    const IngestPayload& payload, const std::optional<std::filesystem::path>& target_dir) {
  if (target_dir || !payload.images || payload.images->empty()) {
    return save_ingest_images(payload, target_dir, {});
  }
  auto vault = vault_dir();
  if (!vault) {
    logger("nusk_lib::vault")->error("Failed to determine assets dir: {}", vault.error());
    return all_failed(*payload.images);
  }
  return save_ingest_images(payload, target_dir, *vault);
}

}  // namespace nusk
