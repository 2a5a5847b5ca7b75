// GET /api/assets/:platform/:filename: a conversation image from the platform's assets folder.
// The platforms are those the ingest writes folders for (any plain folder name, not only the
// five services), so every image the vault keeps can be shown. Names that could leave the
// folder are refused, and the image is read by the vault reader (vault/vault_file.hpp) from the
// assets folder opened without following a link (vault/vault_folder.hpp): no link on the way nor
// in its place, only a regular file of its own, never a private file. No answer reveals a
// resolved path.
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "common/opened_path.hpp"
#include "common/utf8.hpp"
#include "config/paths.hpp"
#include "server/routes.hpp"
#include "vault/markdown_writer.hpp"
#include "vault/vault_file.hpp"
#include "vault/vault_folder.hpp"

namespace nusk::server {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t MAX_ASSET_BYTES = 256u << 20;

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
  const auto vault = vault_dir();
  if (!vault) return text_answer(500, "Config error: " + vault.error());

  // The platform folder and its assets folder are opened from the vault without following a
  // link, and the image from the folder opened, then judged and read through that descriptor:
  // no link on the way, nor one swapped in after the check, leads the read elsewhere. A link
  // on the way is an invalid path; anything else refused is not found.
  auto folder = open_vault_folder(*vault, {platform, "assets"}, false);
  if (!folder) {
    if (folder.error() == std::strerror(ELOOP)) return text_answer(400, "Invalid path");
    return text_answer(404, "File not found");
  }
  auto file = open_vault_entry(*folder, filename);
  if (!file) {
    struct stat status {};
    if (::fstatat(folder->descriptor(), filename.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(status.st_mode)) {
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
