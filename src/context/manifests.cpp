// The permission manifests of the shell's core plugins and of the five plugins the program
// loads. For each command C a manifest holds "allow-C'" and "deny-C'" (C' is C with "_" written
// as "-"); the exceptions are the dialog's ask and confirm, which both stand for `message`, and
// the opener's "default-urls", which carries the URL scope and no command.
#include <algorithm>

#include "context/context.hpp"

namespace nusk::context {

namespace {

using Names = std::vector<std::string_view>;

// One row of the table below, from which build() makes a manifest. The views point into string
// literals, so a row can be kept for the whole run.
struct ManifestSpec {
  // Names the manifest in references such as "core:window:allow-close". The resolver drops a
  // leading "core:" when it forms table keys, so "core:window" gives "plugin:window|close".
  std::string_view key;
  // Spelled with underscores, as in the calls; build() derives the dashed identifiers from these.
  Names commands;
  // A member must match a dashed command of the same row or a permission that build() adds by
  // hand. Nothing checks this while the manifests are built, but resolving a set with an unknown
  // member throws.
  Names default_set;  // without the "allow-" prefix, in stored order
};

// Turns a command into the form used in identifiers, "set_size" into "set-size". It works on a
// copy, because the permission must still carry the name with underscores.
std::string dashed(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// Stores one permission under its identifier. The emplace leaves an entry that is already there
// untouched, so if an identifier is added twice the first one stays and the second is dropped
// without an error. Both command lists may be empty, as for the opener's URL scope.
void add(shell::Manifest& manifest, std::string identifier, std::vector<std::string> allowed,
         std::vector<std::string> denied) {
  shell::Permission permission;
  // Copied, not moved, because the same string is needed once more as the map key.
  permission.identifier = identifier;
  permission.allowed_commands = std::move(allowed);
  permission.denied_commands = std::move(denied);
  manifest.permissions.emplace(std::move(identifier), std::move(permission));
}

// Rows for the nine "core:" manifests and the five plugins; "core" itself has no commands and is
// made in plugin_manifests(). The table is built on the first call and lives until the program
// ends, so the reference stays valid. A new command only becomes available for granting, but a new
// default member also reaches the main window wherever its grant names that default set: for
// process it names restart alone, so the defaults there are not used.
const std::vector<ManifestSpec>& specs() {
  static const std::vector<ManifestSpec> table = {
      {"core:app",
       {"app_hide", "app_show", "bundle_type", "default_window_icon",
        "fetch_data_store_identifiers", "identifier", "name", "register_listener",
        "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
        "supports_multiple_windows", "toolkit_version", "version"},
       {"version", "name", "toolkit-version", "identifier", "bundle-type", "register-listener",
        "remove-listener", "supports-multiple-windows"}},
      {"core:event",
       {"emit", "emit_to", "listen", "unlisten"},
       {"listen", "unlisten", "emit", "emit-to"}},
      {"core:image",
       {"from_bytes", "from_path", "new", "rgba", "size"},
       {"new", "from-bytes", "from-path", "rgba", "size"}},
      {"core:menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"},
       {"new",
        "append",
        "prepend",
        "insert",
        "remove",
        "remove-at",
        "items",
        "get",
        "popup",
        "create-default",
        "set-as-app-menu",
        "set-as-window-menu",
        "text",
        "set-text",
        "is-enabled",
        "set-enabled",
        "set-accelerator",
        "set-as-windows-menu-for-nsapp",
        "set-as-help-menu-for-nsapp",
        "is-checked",
        "set-checked",
        "set-icon"}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"},
       {"resolve-directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is-absolute"}},
      {"core:resources", {"close"}, {"close"}},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"},
       {"new", "get-by-id", "remove-by-id", "set-icon", "set-menu", "set-tooltip", "set-title",
        "set-visible", "set-temp-dir-path", "set-icon-as-template", "set-icon-with-as-template",
        "set-show-menu-on-left-click"}},
      {"core:webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
        "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
        "set_webview_background_color", "set_webview_focus", "set_webview_position",
        "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_position",
        "webview_show", "webview_size"},
       {"get-all-webviews", "webview-position", "webview-size", "internal-toggle-devtools"}},
      {"core:window",
       {"activity_name",
        "available_monitors",
        "center",
        "close",
        "create",
        "current_monitor",
        "cursor_position",
        "destroy",
        "get_all_windows",
        "hide",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "maximize",
        "minimize",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "request_user_attention",
        "scale_factor",
        "scene_identifier",
        "set_always_on_bottom",
        "set_always_on_top",
        "set_background_color",
        "set_badge_count",
        "set_badge_label",
        "set_closable",
        "set_content_protected",
        "set_cursor_grab",
        "set_cursor_icon",
        "set_cursor_position",
        "set_cursor_visible",
        "set_decorations",
        "set_effects",
        "set_enabled",
        "set_focus",
        "set_focusable",
        "set_fullscreen",
        "set_icon",
        "set_ignore_cursor_events",
        "set_max_size",
        "set_maximizable",
        "set_min_size",
        "set_minimizable",
        "set_overlay_icon",
        "set_position",
        "set_progress_bar",
        "set_resizable",
        "set_shadow",
        "set_simple_fullscreen",
        "set_size",
        "set_size_constraints",
        "set_skip_taskbar",
        "set_theme",
        "set_title",
        "set_title_bar_style",
        "set_visible_on_all_workspaces",
        "show",
        "start_dragging",
        "start_resize_dragging",
        "theme",
        "title",
        "toggle_maximize",
        "unmaximize",
        "unminimize"},
       {"get-all-windows",    "scale-factor",
        "inner-position",     "outer-position",
        "inner-size",         "outer-size",
        "is-fullscreen",      "is-minimized",
        "is-maximized",       "is-focused",
        "is-decorated",       "is-resizable",
        "is-maximizable",     "is-minimizable",
        "is-closable",        "is-visible",
        "is-enabled",         "title",
        "current-monitor",    "primary-monitor",
        "monitor-from-point", "available-monitors",
        "cursor-position",    "theme",
        "is-always-on-top",   "activity-name",
        "scene-identifier",   "internal-toggle-maximize"}},
      {"dialog", {"message", "open", "save"}, {"message", "save", "open"}},
      {"drag", {"start_drag"}, {"start-drag"}},
      {"opener",
       {"open_path", "open_url", "reveal_item_in_dir"},
       {"open-url", "reveal-item-in-dir", "default-urls"}},
      {"process", {"exit", "restart"}, {"exit", "restart"}},
      {"updater",
       {"cancel", "check", "download", "download_and_install", "install"},
       {"check", "download", "install", "download-and-install", "cancel"}},
  };
  return table;
}

// Makes a whole manifest from its row: first the regular pairs of permissions, then the exceptions
// for two keys, and last the default set. For dialog, three commands give 6 permissions and the
// two aliases add 4, so 10; for opener it is 6 and 1, so 7.
shell::Manifest build(const ManifestSpec& spec) {
  shell::Manifest manifest;
  for (auto command : spec.commands) {
    // The identifier is dashed while the command list keeps the original spelling: "set_size"
    // becomes "allow-set-size" holding "set_size", which the resolver turns into the key
    // "plugin:window|set_size". With a dashed name in the list, the key would not match the call.
    add(manifest, "allow-" + dashed(command), {std::string(command)}, {});
    // The mirror of the line above: the same command, but in the denied list, which the resolver
    // files in the table's separate denied part.
    add(manifest, "deny-" + dashed(command), {}, {std::string(command)});
  }
  // An alias has no command of its own. Granting "dialog:allow-confirm" therefore adds an entry
  // for "plugin:dialog|message", and denying either alias puts message as a whole into the denied
  // part.
  if (spec.key == "dialog") {
    for (const char* alias : {"ask", "confirm"}) {
      add(manifest, std::string("allow-") + alias, {"message"}, {});
      add(manifest, std::string("deny-") + alias, {}, {"message"});
    }
  }
  if (spec.key == "opener") {
    // Both lists are empty, so granting this permission opens no command. It only adds patterns to
    // the opener's scope and has to be granted beside "allow-open-url", as the default set does.
    add(manifest, "allow-default-urls", {}, {});
    auto& urls = manifest.permissions.at("allow-default-urls");
    // The scope is optional and starts out unset; it must hold a list before anything can be
    // pushed into it. A scope that is set also makes the resolver create the plugin's entry in the
    // global scopes.
    urls.allowed_scope.emplace();
    for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"}) {
      // Each pattern becomes a JSON object, for example {"url": "tel:*"}, and the resolver copies
      // these objects unchanged into the opener's allow list.
      urls.allowed_scope->push_back(nlohmann::json{{"url", pattern}});
    }
  }
  shell::PermissionSet set{"default", "", {}};
  // The prefix is put on here, so a default set made from a row can only allow: "open-url" becomes
  // "allow-open-url". The order of the row is kept.
  for (auto member : spec.default_set) set.members.push_back("allow-" + std::string(member));
  // Kept apart from the manifest's named sets; the resolver looks here first when a reference ends
  // in "default".
  manifest.default_set = std::move(set);
  return manifest;
}

}  // namespace

// Builds a new map on every call and returns it by value, so a caller may change its copy without
// affecting others. It holds 15 manifests: "core" and the 14 rows of the table.
shell::Manifests plugin_manifests() {
  shell::Manifests manifests;
  shell::Manifest core;
  // These members are full references, unlike those made in build(), and the resolver treats the
  // key "core" specially for that reason. "core:default" is read at depth 0, "core:window:default"
  // at depth 1 and its single permissions at depth 2, well within the resolver's limit of 8. A new
  // core manifest must also be named here to be part of "core:default".
  core.default_set =
      shell::PermissionSet{"default",
                           "",
                           {"core:path:default", "core:event:default", "core:window:default",
                            "core:webview:default", "core:app:default", "core:image:default",
                            "core:resources:default", "core:menu:default", "core:tray:default"}};
  manifests.emplace("core", std::move(core));
  // The keys in the table must differ, since a second row with the same key would be dropped by
  // emplace. The order of rows does not matter to the resolver, which picks the longest key that
  // fits: "core:window" wins over "core".
  for (const auto& spec : specs()) manifests.emplace(std::string(spec.key), build(spec));
  return manifests;
}

}  // namespace nusk::context
