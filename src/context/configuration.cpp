/*
 * Fills a context with the program's fixed settings, replacing the fields it sets, so later
 * changes such as another port must be applied after `add_configuration`.
 */
#include "context/context.hpp"
#include "http/endpoints.hpp"

namespace nusk::context {

shell::WindowConfig main_window() {
  shell::WindowConfig window;  // the defaults of the record are the main window's settings
  window.label = "main";
  window.url = "index.html";
  window.title = "Nusk";
  return window;
}

void add_configuration(shell::Context& context) {
  context.product_name = PRODUCT_NAME;
  context.version = VERSION;
  context.identifier = IDENTIFIER;
  context.windows = {main_window()};
  context.content_security_policy = CONTENT_SECURITY_POLICY;
  context.build = {"http://localhost:1420/", "../dist"};
  context.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                          "icons/icon.icns", "icons/icon.ico"};
  // An ordered object keeps its keys as inserted, so `endpoints` stays ahead of `pubkey` when
  // written out.
  nlohmann::ordered_json updater = nlohmann::ordered_json::object();
  // `array` wraps the single address in a list, as the key holds several.
  updater["endpoints"] = nlohmann::ordered_json::array({http::Endpoints().update});
  updater["pubkey"] = UPDATER_PUBKEY;
  context.plugin_settings = {{"updater", std::move(updater)}};

  context.package.name = PRODUCT_NAME;
  // Dereferenced without a test, so a changed VERSION must remain a form that `parse_version`
  // accepts.
  context.package.version = *shell::parse_version(VERSION);  // a constant that parses
  context.package.authors = "tovrenhale";
  context.package.description = "Nusk - Local vault for AI conversations";
  context.package.short_name = "nusk";
}

}  // namespace nusk::context
