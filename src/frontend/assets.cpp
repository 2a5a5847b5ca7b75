/*
 * Looks up embedded front-end files by exact path and unpacks them with Brotli on request; the
 * lookup is a binary search, so it relies on the file list being sorted by path.
 */
#include "frontend/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace nusk::frontend {

const EmbeddedAsset* find_entry(std::string_view path) {
  const auto& files = embedded_assets().files;
  auto found = std::lower_bound(
      files.begin(), files.end(), path,
      [](const EmbeddedAsset& asset, std::string_view wanted) { return asset.path < wanted; });
  // lower_bound stops at the first path not below the wanted one: "/b" among "/a" and "/c" lands
  // on "/c", which the equality test turns into none.
  if (found == files.end() || found->path != path) return nullptr;
  return &*found;
}

std::optional<std::string> read_asset(std::string_view path) {
  const EmbeddedAsset* entry = find_entry(path);
  if (!entry) return std::nullopt;
  std::string bytes(entry->size, '\0');
  std::size_t size = bytes.size();
  const auto done = BrotliDecoderDecompress(
      entry->compressed.size(), reinterpret_cast<const uint8_t*>(entry->compressed.data()), &size,
      reinterpret_cast<uint8_t*>(bytes.data()));
  if (done != BROTLI_DECODER_RESULT_SUCCESS || size != entry->size) return std::nullopt;
  return bytes;
}

std::vector<std::string> hash_sources(std::string_view path) {
  std::vector<std::string> sources;
  if (!path.ends_with(".html") || !find_entry(path)) return sources;
  for (auto hash : embedded_assets().global_hashes) sources.emplace_back(hash);
  return sources;
}

}  // namespace nusk::frontend
