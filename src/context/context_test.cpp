/*
 * Checks the program's generated context and the shell functions that work on it, with a headless
 * backend in place of real windows. The tests follow the permission data along its path: the
 * manifests list what can be granted, resolve_grant turns the main window's grant into a table,
 * the context's authority admits or refuses a call by it, and dispatch applies that decision
 * before a handler runs. Several expected totals follow from the command and grant tables, so
 * adding a command there changes numbers here. The tests share only the constant MAIN and
 * otherwise build their own data, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "context/context.hpp"
#include "shell/backends.hpp"
#include "shell/call.hpp"
#include "shell/core_ops/core_ops.hpp"
#include "shell/scripts.hpp"

namespace nusk::context {
namespace {

// The caller that the grant is meant for: the window label is "main" and the page is local. The
// resolver writes both conditions into its entries, so changing either one here would turn the
// admitted cases into refusals.
const shell::Caller MAIN{"main", "main", true, "nusk://localhost/index.html"};

TEST(Configuration, IdentityWindowPolicyAndUpdaterSettings) {
  shell::Context context = generated_context();
  EXPECT_EQ(context.product_name, "Nusk");
  EXPECT_EQ(context.version, "1.0.1");
  EXPECT_EQ(context.identifier, "com.tovrenhale.nusk");
  EXPECT_EQ(context.package.version, (shell::Version{1, 0, 1, "", ""}));
  EXPECT_EQ(context.package.description.size(), 39u);
  ASSERT_EQ(context.windows.size(), 1u);
  const auto& main = context.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.width, 1100);
  EXPECT_EQ(main.height, 750);
  EXPECT_EQ(main.min_width, 800);
  EXPECT_EQ(main.min_height, 500);
  // Limits and a start position must stay unset, so the window has a minimum size but no maximum.
  EXPECT_FALSE(main.max_width || main.max_height || main.x || main.y);
  EXPECT_FALSE(main.decorations || main.shadow || main.center || main.maximized);
  EXPECT_TRUE(main.transparent && main.resizable && main.maximizable && main.closable);
  // Only the length is pinned here, so an edit that keeps the length passes; the port test below
  // compares the text itself.
  EXPECT_EQ(context.content_security_policy.size(), 239u);
  EXPECT_EQ(context.build.dev_url, "http://localhost:1420/");
  EXPECT_EQ(context.bundle_icons.size(), 5u);
  const auto& updater = context.plugin_settings.at("updater");
  EXPECT_EQ(updater.begin().key(), "endpoints");  // inserted first
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  const std::string endpoint = updater["endpoints"][0];
  EXPECT_EQ(endpoint.size(), 31u);
  EXPECT_TRUE(endpoint.starts_with("https://") && endpoint.ends_with("/api/v1/update"));
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
}

TEST(Configuration, VersionsParseStrictly) {
  EXPECT_EQ(shell::parse_version("2.10.3-rc.1+b7"), (shell::Version{2, 10, 3, "rc.1", "b7"}));
  // In order: too few parts, too many, a leading zero, a part that is no number, nothing at all,
  // an empty middle part, and a "-" or "+" with no text after it.
  for (const char* bad : {"1.0", "1.0.1.2", "01.0.1", "1.0.x", "", "1..1", "1.0.1-", "1.0.1+"}) {
    EXPECT_FALSE(shell::parse_version(bad)) << bad;
  }
}

TEST(Manifests, FollowTheNamingRuleWithTheirExceptions) {
  auto manifests = plugin_manifests();
  // The "core" manifest, nine "core:" manifests and five plugins make 15.
  ASSERT_EQ(manifests.size(), 15u);
  std::size_t permissions = 0;
  for (const auto& [key, manifest] : manifests) {
    permissions += manifest.permissions.size();
    ASSERT_TRUE(manifest.default_set) << key;
    EXPECT_EQ(manifest.default_set->identifier, "default");
    for (const auto& member : manifest.default_set->members) {
      // The members of "core" are full references such as "core:path:default" into other
      // manifests, and it has no permissions of its own, so the lookup would fail for it.
      if (key != "core") {
        EXPECT_TRUE(manifest.permissions.count(member)) << key << " " << member;
      }
    }
  }
  // The tables list 177 commands, each with an allow and a deny permission, which gives 354; the
  // dialog's two aliases add 4 and the opener's "default-urls" adds 1.
  EXPECT_EQ(permissions, 359u);
  // The identifier is written with dashes, but the command inside keeps its underscore, because
  // calls are matched by the command name.
  EXPECT_EQ(manifests.at("core:window").permissions.at("allow-set-size").allowed_commands,
            std::vector<std::string>{"set_size"});
  EXPECT_EQ(manifests.at("dialog").permissions.at("allow-confirm").allowed_commands,
            std::vector<std::string>{"message"});
  const auto& opener = manifests.at("opener");
  // The comparison includes the order, since the set keeps its members as the table lists them.
  EXPECT_EQ(opener.default_set->members,
            (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir",
                                      "allow-default-urls"}));
  ASSERT_TRUE(opener.permissions.at("allow-default-urls").allowed_scope);
  EXPECT_EQ(opener.permissions.at("allow-default-urls").allowed_scope->size(), 4u);
  EXPECT_FALSE(opener.permissions.count("deny-default-urls"));
}

TEST(Permissions, TheMainWindowsTableHasItsWholeGrant) {
  auto table = resolve_grant(plugin_manifests(), main_window_grant());
  // The core defaults give 92 commands, the separate window grants add 7 new ones and the plugins
  // 12, so 111 keys. Four window grants repeat a default and add an entry but no key, hence 115
  // entries.
  EXPECT_EQ(table.allowed.size(), 111u);
  std::size_t entries = 0;
  for (const auto& [key, list] : table.allowed) entries += list.size();
  EXPECT_EQ(entries, 115u);
  // Granted once through the window defaults and once by name; close is in the grant by name only,
  // so it has one entry.
  EXPECT_EQ(table.allowed.at("plugin:window|is_maximized").size(), 2u);
  EXPECT_EQ(table.allowed.at("plugin:window|close").size(), 1u);
  EXPECT_TRUE(table.denied.empty());
  EXPECT_TRUE(table.command_scopes.empty());
  EXPECT_FALSE(table.app_commands);
  // Scopes are kept per plugin and made only when a permission carries one, which in this grant is
  // just the opener's "default-urls" with its four patterns.
  ASSERT_EQ(table.global_scopes.size(), 1u);
  EXPECT_EQ(table.global_scopes.at("opener").allow.size(), 4u);
  // The manifest "core:window" exists but holds no such permission, so resolving throws rather
  // than skipping the reference.
  EXPECT_THROW(resolve_grant(plugin_manifests(), {"core:window:allow-fly"}), std::logic_error);
}

TEST(Permissions, EveryGrantedCoreOperationHasItsHandler) {
  // Plugin names as they appear in table keys, where the resolver has already dropped the "core:"
  // prefix.
  const std::set<std::string> core = {"app",       "event", "image",   "menu",  "path",
                                      "resources", "tray",  "webview", "window"};
  std::size_t handled = 0;
  for (const auto& [key, list] : resolve_grant(plugin_manifests(), main_window_grant()).allowed) {
    const auto bar = key.find('|');
    // "plugin:" is 7 characters long. In "plugin:window|close" the bar is at 13, so the plugin is
    // the 6 characters from 7, "window", and the command starts at 14.
    const std::string plugin = key.substr(7, bar - 7), command = key.substr(bar + 1);
    if (!core.count(plugin)) continue;
    EXPECT_NE(shell::find_core_op(plugin, command), nullptr) << key;
    ++handled;
  }
  // Counting guards against a loop that skips everything: the 12 left out are 3 of dialog, 1 of
  // drag, 2 of opener, 1 of process and 5 of updater.
  EXPECT_EQ(handled, 111u - 12u);  // all but the dialog, drag, opener, process and updater's
}

TEST(Permissions, AdmitTheGrantedOperationsAndRefuseTheRestWithTheirText) {
  shell::Context context = generated_context();
  const auto& acl = *context.authority;
  struct Case {
    const char* name;
    bool admitted;
  } cases[] = {
      {"plugin:window|toggle_maximize", true},
      {"plugin:window|minimize", true},
      {"plugin:window|close", true},
      {"plugin:window|start_dragging", true},
      {"plugin:window|start_resize_dragging", true},
      {"plugin:window|set_position", true},
      {"plugin:window|set_size", true},
      {"plugin:window|outer_size", true},
      {"plugin:process|restart", true},
      {"plugin:opener|open_url", true},
      {"plugin:dialog|message", true},
      {"plugin:window|maximize", false},
      {"plugin:window|unmaximize", false},
      {"plugin:window|show", false},
      {"plugin:window|hide", false},
      {"plugin:window|set_title", false},
      {"plugin:window|set_focus", false},
      {"plugin:process|exit", false},
      {"plugin:opener|open_path", false},
      {"plugin:webview|create_webview_window", false},
      {"plugin:webview|print", false},
      {"plugin:nothing|at_all", false},
      {"plugin:window", false},
  };
  // The refused names include real commands that were not granted, such as maximize beside the
  // admitted toggle_maximize, an unknown plugin, and a name without a bar; they must give the same
  // form of message.
  for (const auto& c : cases) {
    auto admitted = acl.admit(c.name, MAIN);
    EXPECT_EQ(admitted.has_value(), c.admitted) << c.name;
    if (!c.admitted) {
      EXPECT_EQ(admitted.error(), std::string("Command ") + c.name + " not allowed by ACL");
    }
  }
  auto opener = acl.admit("plugin:opener|open_url", MAIN);
  // The URL scope comes from a different permission than the one allowing open_url, yet it arrives
  // with the command because scopes belong to the whole plugin.
  ASSERT_TRUE(opener && opener->global_scope);
  EXPECT_EQ(opener->plugin, "opener");
  EXPECT_EQ(opener->command, "open_url");
  // another window, or an outside page in the main window, gets nothing
  EXPECT_FALSE(acl.admit("plugin:window|close", {"other", "other", true, ""}));
  EXPECT_FALSE(acl.admit("plugin:window|close", {"main", "main", false, "https://example.com/"}));
}

TEST(Glob, StarsAndQuestionMarks) {
  EXPECT_TRUE(shell::glob_match("https://*", "https://a.b/c"));
  EXPECT_FALSE(shell::glob_match("https://*", "file:///etc/passwd"));
  EXPECT_TRUE(shell::glob_match("main", "main"));
  EXPECT_FALSE(shell::glob_match("main", "main2"));
  // The star takes "xxx" and the question mark takes "c".
  EXPECT_TRUE(shell::glob_match("a*b?d", "axxxbcd"));
  // A matcher that tried the ways of sharing 2000 characters among 40 stars would practically
  // never finish, so this also checks that the running time stays bounded.
  EXPECT_FALSE(shell::glob_match(std::string(40, '*') + "b", std::string(2000, 'a')));
}

TEST(Assembly, AssetsIconAndScripts) {
  shell::Context context = generated_context();
  auto page = shell::serve_asset(context.assets, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->first, "/index.html");
  EXPECT_EQ(page->second.mime, "text/html");
  EXPECT_NE(page->second.bytes.find("<div id=\"app\">"), std::string::npos);
  // routes of the single-page front end that name no file are served the page
  EXPECT_EQ(shell::serve_asset(context.assets, "/settings/keys")->first, "/index.html");
  // A direct lookup does not fall back to the page; that is done by serve_asset alone.
  EXPECT_FALSE(context.assets.get("/nothing.js"));
  EXPECT_EQ(context.default_window_icon.width, 32u);
  EXPECT_EQ(context.default_window_icon.height, 32u);
  // 32 * 32 pixels of 4 bytes each.
  EXPECT_EQ(context.default_window_icon.rgba.size(), 4096u);
  EXPECT_FALSE(context.app_icon || context.tray_icon);
  ASSERT_EQ(context.init_scripts.size(), 6u);
  const char* attached[] = {"dialog", "drag", "opener", "process", "updater"};
  for (std::size_t i = 0; i < 5; ++i) {
    // The plugin scripts take places 1 to 5 in this order, after one script at place 0, hence the
    // i + 1.
    EXPECT_NE(context.init_scripts[i + 1].find(std::string("__attach(\"") + attached[i]),
              std::string::npos);
  }
  EXPECT_EQ(context.pattern, "brownfield");
  // The hashes go to the end of script-src only; the directives before and after it stay as they
  // were.
  EXPECT_EQ(shell::policy_with_hashes("default-src 'self'; script-src 'self'; img-src x",
                                      {"'sha256-a'", "'sha256-b'"}),
            "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'; img-src x");

  // a server on another port: the policy names it in place of 18241, and the page learns it
  shell::Context moved = generated_context();
  // The default port must change nothing, so the policy stays equal and no seventh script appears.
  use_ingest_port(moved, DEFAULT_INGEST_PORT);
  EXPECT_EQ(moved.content_security_policy, CONTENT_SECURITY_POLICY);
  EXPECT_EQ(moved.init_scripts.size(), 6u);
  use_ingest_port(moved, 40123);
  std::string expected = CONTENT_SECURITY_POLICY;
  // Both texts are 6 characters long, and the new one does not contain the old, so the search runs
  // out and the loop ends.
  for (auto at = expected.find(":18241"); at != std::string::npos; at = expected.find(":18241"))
    expected.replace(at, 6, ":40123");
  EXPECT_EQ(moved.content_security_policy, expected);
  ASSERT_EQ(moved.init_scripts.size(), 7u);
  EXPECT_NE(moved.init_scripts.back().find("\"ingestOrigin\", \"http://127.0.0.1:40123\""),
            std::string::npos);
}

// Shell operations pass the table before they reach the shell or a plugin; program commands
// never meet it.
TEST(Dispatch, ShellOperationsGoThroughTheTable) {
  shell::Builder builder;
  // The handler below holds this by reference; declared before app, it outlives it.
  std::vector<std::string> handled;
  builder.plugin({"opener", {}, [&](shell::Call& call, const shell::Admitted& admitted) {
                    handled.push_back(admitted.command);
                    call.responder.resolve("null");
                  }});
  auto app = builder.build(generated_context(), shell::make_headless_backend());
  // Sends one call and returns its outcome as "ok " or "error " and the JSON text. It reads the
  // answer as soon as dispatch returns, so it suits only operations that respond before then.
  auto ask = [&](std::string name, bool local = true) {
    std::string answer;
    shell::Call call{name,
                     nlohmann::json::object(),
                     shell::Responder([&](bool ok, std::string text) {
                       answer = (ok ? "ok " : "error ") + text;
                     }),
                     {},
                     "main",
                     local,
                     local ? "nusk://localhost/" : "https://example.com/"};
    app->dispatch(std::move(call));
    return answer;
  };
  EXPECT_EQ(ask("plugin:window|maximize"),
            R"(error "Command plugin:window|maximize not allowed by ACL")");
  EXPECT_EQ(ask("plugin:process|exit"),
            R"(error "Command plugin:process|exit not allowed by ACL")");
  // This error comes from the window operation itself, which shows that the call got past the
  // table.
  EXPECT_EQ(ask("plugin:window|close"), R"(error "window not found: main")");  // no window here
  EXPECT_EQ(ask("plugin:opener|open_url"), "ok null");
  EXPECT_EQ(ask("plugin:opener|open_url", false),
            R"(error "Command plugin:opener|open_url not allowed by ACL")");
  EXPECT_EQ(ask("plugin:app|name"), R"(ok "Nusk")");
  // The table admits the message command, but this builder registered only the opener, so the text
  // differs from a refusal.
  EXPECT_EQ(ask("plugin:dialog|message"),
            R"(error "Command plugin:dialog|message is not available in this build")");
  EXPECT_EQ(ask("cmd_get_everything"), R"(error "Command cmd_get_everything not found")");
  // The opener was asked twice, but the call from the outside page was refused before its handler
  // ran.
  EXPECT_EQ(handled, std::vector<std::string>{"open_url"});
}

}  // namespace
}  // namespace nusk::context
