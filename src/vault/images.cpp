#include "vault/images.hpp"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <string_view>

#include "common/base64.hpp"
#include "common/file_io.hpp"
#include "common/logging.hpp"
#include "common/opened_path.hpp"
#include "config/paths.hpp"
#include "records/ingest.hpp"
#include "vault/vault_folder.hpp"

namespace nusk {
namespace {

std::vector<ImageSaveResult> all_failed(const std::vector<ImagePayload>& images) {
  std::vector<ImageSaveResult> out;
  for (const auto& image : images) out.push_back({image.filename, false});
  return out;
}

// Saves `image` into the opened assets folder: its name is refused when it could reach outside
// that folder; whatever stands at the name already (an image of an earlier capture) is kept,
// except that a link or a special file there is refused, never followed.
bool save_one(const ImagePayload& image, const OpenedPath& assets) {
  auto log = logger("nusk_lib::vault");
  const std::string& name = image.filename;
  // A NUL byte would cut the name short at the system call, naming another file.
  if (name.find("..") != std::string::npos ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    log->error("Rejected image filename with path traversal characters: {}", name);
    return false;
  }
  const std::filesystem::path shown = assets.real_path() / name;
  if (name.empty()) return true;  // the folder itself, present
  struct stat status {};
  if (::fstatat(assets.descriptor(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(status.st_mode)) {
      log->error("Rejected image path, not a plain file: {}", shown.string());
      return false;
    }
    log->debug("Image already exists, skipping: {}", shown.string());
    return true;
  }
  auto bytes = base64_decode(image.base64_data);
  if (!bytes) {
    log->error("Failed to decode base64 for {}: {}", name, bytes.error());
    return false;
  }
  if (auto r = write_file_atomic_at(assets.descriptor(), name, *bytes, 0644); !r) {
    log->error("Failed to write image {}: {}", shown.string(), r.error());
    return false;
  }
  log->info("Saved image: {} ({} bytes)", shown.string(), bytes->size());
  return true;
}

}  // namespace

std::vector<ImageSaveResult> save_ingest_images(
    const IngestPayload& payload, const std::optional<std::filesystem::path>& target_dir,
    const std::filesystem::path& vault_root) {
  if (!payload.images || payload.images->empty()) return {};
  const auto& images = *payload.images;
  // The platform folder is checked, as the Markdown writer checks it, before the first image.
  auto assets = open_capture_folder(target_dir ? *target_dir : vault_root, payload.platform,
                                    target_dir.has_value(), true);
  if (!assets) {
    logger("nusk_lib::vault")->error("Failed to determine assets dir: {}", assets.error());
    return all_failed(images);
  }
  std::vector<ImageSaveResult> out;
  for (const auto& image : images) out.push_back({image.filename, save_one(image, *assets)});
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
