// GET /api/assets/:platform/:filename: a conversation image from the platform's assets folder.
// The platforms are those the ingest writes folders for (any plain folder name, not only the
// five services), so every image the vault keeps can be shown. Names that could leave the
// folder are refused, and the image is read by the vault reader (vault/vault_file.hpp): no link
// in its place, only a regular file of its own inside the folder, never a private file. No
// answer reveals a resolved path.
#include <array>
#include <cstdint>
#include <filesystem>

#include "common/opened_path.hpp"
#include "common/utf8.hpp"
#include "config/paths.hpp"
#include "server/routes.hpp"
#include "vault/markdown_writer.hpp"
#include "vault/vault_file.hpp"

namespace nusk::server {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t MAX_ASSET_BYTES = 256u << 20;

// True when `folder` is a leading run of `file`'s components.
bool lies_inside(const fs::path& file, const fs::path& folder) {
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
    if (f == file.end() || *f != *d) return false;
  }
  return true;
}

std::string_view media_type(const fs::path& file) {
  const std::string name = file.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || !is_valid_utf8(name)) {
    return "application/octet-stream";
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> TYPES = {{
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
  }};
  const auto ext = std::string_view(name).substr(dot + 1);
  for (const auto& [e, type] : TYPES) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace

Response handle_asset(const ServerState&, const Request& request) {
  const std::string& platform = request.params.at(0);
  const std::string& filename = request.params.at(1);
  if (!is_plain_folder_name(platform)) return text_answer(400, "Invalid platform");
  // A NUL byte would end the name early at the system call ("x.png%00.jpg" opening x.png).
  if (filename.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos ||
      filename.find("..") != std::string::npos) {
    return text_answer(400, "Invalid filename");
  }
  const auto folder = assets_dir(platform);
  if (!folder) return text_answer(500, "Config error: " + folder.error());

  // Opened once, then judged and read through that descriptor, so a link swapped in after the
  // check cannot lead the read elsewhere. What is refused is not found, or, when it leads out
  // of the folder (a link), an invalid path.
  auto file = open_vault_file(*folder / filename, *folder);
  if (!file) {
    std::error_code ec;
    const auto place = fs::canonical(*folder / filename, ec);
    auto resolved_folder = fs::canonical(*folder, ec);
    if (ec) resolved_folder = *folder;
    if (file.error() == VAULT_FILE_OUTSIDE ||
        (!place.empty() && !lies_inside(place, resolved_folder))) {
      return text_answer(400, "Invalid path");
    }
    return text_answer(404, "File not found");
  }
  auto bytes = file->read_all(MAX_ASSET_BYTES);
  if (!bytes) return text_answer(404, "File not found");
  Response r;
  r.set("content-type", std::string(media_type(file->real_path())));
  r.set("cache-control", "public, max-age=31536000, immutable");
  r.body = std::move(*bytes);
  return r;
}

}  // namespace nusk::server
