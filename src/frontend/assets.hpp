// The web pages embedded in the program at build time (from src/frontend/pages).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace nusk::frontend {

struct EmbeddedAsset {
  std::string_view path;  // relative, e.g. "index.html"
  std::string_view mime;
  std::string_view bytes;
};

// Every embedded file, sorted by path.
const std::vector<EmbeddedAsset>& embedded_assets();

// The file at `path` (no leading "/"), or none.
std::optional<EmbeddedAsset> find_asset(std::string_view path);

}  // namespace nusk::frontend
