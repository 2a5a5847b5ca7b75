/*
 * Builds what the shell starts from: one window with default settings, the content security policy
 * and a lookup that returns an asset's type and bytes, or nothing for an unknown path.
 */
#include "frontend/assets.hpp"
#include "lib/startup.hpp"

namespace nusk::lib {

namespace {

// Port 18241 is listed under both host names, because the browser matches the host as written.
constexpr const char* CONTENT_SECURITY_POLICY =
    "default-src 'self'; img-src 'self' http://localhost:18241 http://127.0.0.1:18241 https: "
    "data: blob:; connect-src 'self' http://localhost:18241 http://127.0.0.1:18241 https:; "
    "style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-eval'";

}  // namespace

std::expected<shell::Context, std::string> generated_context() {
  shell::Context context;
  shell::WindowConfig main;  // the defaults are the main window's settings
  context.windows.push_back(main);
  context.content_security_policy = CONTENT_SECURITY_POLICY;
  context.assets = [](std::string_view path) -> std::optional<shell::Asset> {
    auto asset = frontend::find_asset(path);
    if (!asset) return std::nullopt;
    return shell::Asset{asset->mime, asset->bytes};
  };
  return context;
}

}  // namespace nusk::lib
