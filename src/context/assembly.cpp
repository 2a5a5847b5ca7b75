#include <memory>

#include "context/context.hpp"
#include "frontend/assets.hpp"
#include "shell/scripts.hpp"

namespace nusk::context {

namespace {

shell::AssetProvider embedded_provider() {
  shell::AssetProvider provider;
  provider.setup = [] {};
  provider.get = [](std::string_view path) -> std::optional<shell::Asset> {
    const auto* entry = frontend::find_entry(path);
    auto bytes = frontend::read_asset(path);
    if (!entry || !bytes) return std::nullopt;
    return shell::Asset{std::string(entry->mime), std::move(*bytes)};
  };
  provider.paths = [] {
    std::vector<std::string> paths;
    for (const auto& file : frontend::embedded_assets().files) paths.emplace_back(file.path);
    return paths;
  };
  provider.hash_sources = [](std::string_view path) { return frontend::hash_sources(path); };
  return provider;
}

}  // namespace

shell::Context generated_context() {
  shell::Context context;
  add_configuration(context);
  context.assets = embedded_provider();
  auto manifests = plugin_manifests();
  auto table = resolve_grant(manifests, main_window_grant());
  context.authority =
      std::make_shared<const shell::AccessAuthority>(std::move(manifests), std::move(table));
  context.default_window_icon = default_window_icon();
  context.init_scripts = shell::init_scripts();
  context.pattern = "brownfield";
  return context;
}

}  // namespace nusk::context
