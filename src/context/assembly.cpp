/*
 * Builds the complete context for the window shell: configuration first, then the embedded assets,
 * the resolved permissions, the icon and the scripts. `use_ingest_port` works on a finished
 * context, since it edits the policy text and appends a script after the shell's own.
 */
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
    // An asset needs both its table entry, for the MIME type, and its bytes; if either is missing
    // the path counts as unknown.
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
  // Has to run before the line below moves `manifests` away.
  auto table = resolve_grant(manifests, main_window_grant());
  context.authority =
      std::make_shared<const shell::AccessAuthority>(std::move(manifests), std::move(table));
  context.default_window_icon = default_window_icon();
  for (std::string_view script : shell::init_scripts()) context.init_scripts.emplace_back(script);
  context.pattern = "brownfield";
  return context;
}

void use_ingest_port(shell::Context& context, std::uint16_t port) {
  if (port == DEFAULT_INGEST_PORT) return;
  // The colon and the space make the match cover a whole port number. In the policy, each port
  // must therefore stay followed by a space.
  const std::string from = ":" + std::to_string(DEFAULT_INGEST_PORT) + " ";
  const std::string to = ":" + std::to_string(port) + " ";
  std::string& policy = context.content_security_policy;
  for (auto at = policy.find(from); at != std::string::npos; at = policy.find(from, at + to.size()))
    policy.replace(at, from.size(), to);
  // The `&&` makes the script do nothing on a page without `window.__NUSK__`.
  context.init_scripts.push_back("window.__NUSK__&&window.__NUSK__.__attach(\"ingestOrigin\", "
                                 "\"http://127.0.0.1:" + std::to_string(port) + "\");");
}

}  // namespace nusk::context
