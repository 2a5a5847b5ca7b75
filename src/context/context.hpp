// The application context the window shell is built from: the application's identity and its
// one window, the front end's content security policy, the build and bundle settings, the
// updater's settings, the permission manifests of the shell's plugins, the main window's
// permission table, the embedded front end, the default window icon and the shell's
// initialisation scripts. Everything here is constant data of the program: building it reads no
// file and no setting, and it cannot fail.
#pragma once

#include <cstdint>
#include <string>

#include "shell/acl.hpp"
#include "shell/app.hpp"

namespace nusk::context {

inline constexpr const char* PRODUCT_NAME = "Nusk";
inline constexpr const char* VERSION = "1.0.1";
inline constexpr const char* IDENTIFIER = "com.tovrenhale.nusk";
inline constexpr const char* CONTENT_SECURITY_POLICY =
    "default-src 'self'; img-src 'self' http://localhost:18241 http://127.0.0.1:18241 https: "
    "data: blob:; connect-src 'self' http://localhost:18241 http://127.0.0.1:18241 https:; "
    "style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-eval'";

// The Base64 text of the updater's minisign public-key file (a comment line naming the key id,
// and the key line). Only the public half is part of the program.
inline constexpr const char* UPDATER_PUBKEY =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDUxODA0NDc4MUI1Nzc0QgpSV1JMZDdXQlJ3UVlC"
    "WkdjZXE0ODZEQXMvZ1gvaVUxR2greGdpZVo2elBVNURjN09zdWpic0tiKwo=";

// The port of the loopback server that the policy names.
inline constexpr std::uint16_t DEFAULT_INGEST_PORT = 18241;

// The settings of the window "main": frameless, 1100 by 750, at least 800 by 500.
shell::WindowConfig main_window();

// Identity, window, policy, build, bundle and plugin settings, and the package information.
void add_configuration(shell::Context& context);

// The permission manifests of the 15 plugin keys, "core" to "updater".
shell::Manifests plugin_manifests();

// The permissions granted to the main window, as references "manifest:identifier".
const std::vector<std::string_view>& main_window_grant();

// The grant resolved against the manifests into the permission table: each operation key
// ("plugin:window|close") with one entry per granted permission that allows it, and the scopes
// that granted permissions carry, by plugin. A reference that names no permission or set
// stops the program (it is constant data).
shell::PermissionTable resolve_grant(const shell::Manifests& manifests,
                                     const std::vector<std::string_view>& grant);

// The default window icon: 32 by 32 RGBA pixels, constant data of the program.
shell::Icon default_window_icon();

// The whole context, with the embedded front end.
shell::Context generated_context();

// Points the context at a loopback server on another `port` than the default (tests run the
// program on ports of their own): the policy names that port, and the page learns its origin as
// window.__NUSK__.ingestOrigin.
void use_ingest_port(shell::Context& context, std::uint16_t port);

}  // namespace nusk::context
