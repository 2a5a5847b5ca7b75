/*
 * Finds the asset for a request path by trying several forms of it, and adds script hashes to a
 * content security policy.
 */
#include <spdlog/spdlog.h>

#include "common/logging.hpp"
#include "shell/app.hpp"

namespace nusk::shell {

std::optional<std::pair<std::string, Asset>> serve_asset(const AssetProvider& assets,
                                                         std::string_view path) {
  if (!assets.get) return std::nullopt;
  if (path.starts_with('/')) path.remove_prefix(1);
  const std::string wanted = path.empty() ? std::string("index.html") : std::string(path);
  // For /about the keys are /about, /about.html, /about/index.html and /index.html, so an unknown
  // path ends at the start page. The key that matched is returned with the asset.
  const std::string tries[] = {wanted, wanted + ".html", wanted + "/index.html", "index.html"};
  for (const auto& candidate : tries) {
    const std::string key = "/" + candidate;
    if (auto asset = assets.get(key)) return std::pair{key, std::move(*asset)};
    logger("nusk_lib::shell")->debug("asset {} not found, trying the next form", key);
  }
  return std::nullopt;
}

std::string policy_with_hashes(std::string_view policy, const std::vector<std::string>& hashes) {
  std::string out(policy);
  if (hashes.empty()) return out;
  const auto at = out.find("script-src");
  std::string sources;
  for (const auto& hash : hashes) sources += " " + hash;
  if (at == std::string::npos) return out + "; script-src 'self'" + sources;
  // The hashes go before the directive's semicolon: "script-src 'self'; img-src *" becomes
  // "script-src 'self' HASH; img-src *".
  const auto end = out.find(';', at);
  out.insert(end == std::string::npos ? out.size() : end, sources);
  return out;
}

}  // namespace nusk::shell
