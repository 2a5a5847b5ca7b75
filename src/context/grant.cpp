// The main window's grant and its resolution into the permission table.
#include <stdexcept>

#include "context/context.hpp"

namespace nusk::context {

namespace {

// The grant is constant data: a reference that does not resolve is a fault of the program.
[[noreturn]] void fail(const std::string& text) { throw std::logic_error(text); }

// Where a reference "key:identifier" points: the longest manifest key that prefixes it.
std::pair<std::string, std::string> split_reference(const shell::Manifests& manifests,
                                                    std::string_view reference) {
  std::string best;
  for (const auto& [key, manifest] : manifests) {
    if (reference.size() > key.size() && reference.starts_with(key) &&
        reference[key.size()] == ':' && key.size() > best.size()) {
      best = key;
    }
  }
  if (best.empty()) return {};
  return {best, std::string(reference.substr(best.size() + 1))};
}

struct Resolver {
  const shell::Manifests& manifests;
  shell::PermissionTable& table;

  void reference(std::string_view text, int depth) {
    if (depth > 8) fail("permission sets nest too deeply: " + std::string(text));
    auto [key, identifier] = split_reference(manifests, text);
    if (key.empty()) fail("unknown permission: " + std::string(text));
    const shell::Manifest& manifest = manifests.at(key);
    if (identifier == "default" && manifest.default_set)
      return set(key, *manifest.default_set, depth);
    if (auto found = manifest.sets.find(identifier); found != manifest.sets.end()) {
      return set(key, found->second, depth);
    }
    auto found = manifest.permissions.find(identifier);
    if (found == manifest.permissions.end()) fail("unknown permission: " + std::string(text));
    permission(key, found->second);
  }

  void set(const std::string& key, const shell::PermissionSet& set, int depth) {
    for (const auto& member : set.members) {
      // Members of "core" name other manifests in full; the others name their own permissions.
      const bool full = key == "core";
      reference(full ? member : key + ":" + member, depth + 1);
    }
  }

  void permission(const std::string& key, const shell::Permission& permission) {
    const std::string plugin = key.starts_with("core:") ? key.substr(5) : key;
    shell::AclEntry entry;
    entry.window_patterns = {"main"};
    entry.local_origin = true;
    for (const auto& command : permission.allowed_commands) {
      table.allowed["plugin:" + plugin + "|" + command].push_back(entry);
    }
    for (const auto& command : permission.denied_commands) {
      table.denied["plugin:" + plugin + "|" + command].push_back(entry);
    }
    if (permission.allowed_scope || permission.denied_scope) {
      auto& scope = table.global_scopes[plugin];
      for (const auto& value : permission.allowed_scope.value_or(std::vector<nlohmann::json>{})) {
        scope.allow.push_back(value);
      }
      for (const auto& value : permission.denied_scope.value_or(std::vector<nlohmann::json>{})) {
        scope.deny.push_back(value);
      }
    }
  }
};

}  // namespace

const std::vector<std::string_view>& main_window_grant() {
  // The core defaults, the window operations a frameless window needs (four of them already in
  // the window defaults, granted a second time on their own), and the loaded plugins' defaults;
  // of the process plugin only restart, since its defaults would also allow exit.
  static const std::vector<std::string_view> grant = {
      "core:default",
      "core:window:allow-close",
      "core:window:allow-minimize",
      "core:window:allow-toggle-maximize",
      "core:window:allow-start-dragging",
      "core:window:allow-start-resize-dragging",
      "core:window:allow-set-position",
      "core:window:allow-set-size",
      "core:window:allow-is-maximized",
      "core:window:allow-outer-position",
      "core:window:allow-outer-size",
      "core:window:allow-scale-factor",
      "dialog:default",
      "drag:default",
      "opener:default",
      "process:allow-restart",
      "updater:default",
  };
  return grant;
}

shell::PermissionTable resolve_grant(const shell::Manifests& manifests,
                                     const std::vector<std::string_view>& grant) {
  shell::PermissionTable table;
  Resolver resolver{manifests, table};
  for (auto reference : grant) resolver.reference(reference, 0);
  return table;
}

}  // namespace nusk::context
