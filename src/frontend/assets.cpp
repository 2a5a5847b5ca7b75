#include "frontend/assets.hpp"

#include <algorithm>

namespace nusk::frontend {

std::optional<EmbeddedAsset> find_asset(std::string_view path) {
  const auto& assets = embedded_assets();
  auto found = std::lower_bound(
      assets.begin(), assets.end(), path,
      [](const EmbeddedAsset& asset, std::string_view wanted) { return asset.path < wanted; });
  if (found == assets.end() || found->path != path) return std::nullopt;
  return *found;
}

}  // namespace nusk::frontend
