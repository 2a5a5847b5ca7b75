// The access authority over the shell's own operations ("plugin:" + plugin + "|" + command):
// the plugins' permission manifests (the vocabulary of a grant) and the resolved permission
// table that admits or refuses each call. The program's own commands never pass through here.
//
// Built once before the window exists and read-only afterwards, so it is safe to share between
// threads without a lock.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nusk::shell {

struct Permission {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::vector<nlohmann::json>> allowed_scope;
  std::optional<std::vector<nlohmann::json>> denied_scope;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;  // permission identifiers, or "manifest:default" in "core"
};

struct Manifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;  // by identifier, in byte order
  std::map<std::string, PermissionSet> sets;
};

// Plugin key ("core", "core:window", "opener", ...) to its manifest.
using Manifests = std::map<std::string, Manifest>;

// One grant of an operation: who may call it.
struct AclEntry {
  std::vector<std::string> window_patterns;   // globs over the calling window's label
  std::vector<std::string> webview_patterns;  // globs over the calling webview's label
  bool local_origin = true;                   // the program's own pages; else `remote_pattern`
  std::string remote_pattern;
  std::optional<std::uint64_t> scope;  // a key of `command_scopes`
};

struct Scope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct PermissionTable {
  std::map<std::string, std::vector<AclEntry>> allowed;  // operation key to its grants
  std::map<std::string, std::vector<AclEntry>> denied;
  std::map<std::uint64_t, Scope> command_scopes;
  std::map<std::string, Scope> global_scopes;  // by plugin name
  bool app_commands = false;                   // whether the program's commands are checked
};

// The page that calls: its window and webview and whether it is one of the program's own pages
// (else `url` is its address).
struct Caller {
  std::string_view window;
  std::string_view webview;
  bool local = true;
  std::string_view url;
};

// What an admitted call hands the plugin: the plugin and command names and the plugin's scope.
struct Admitted {
  std::string plugin;
  std::string command;
  std::optional<Scope> global_scope;
};

class AccessAuthority {
 public:
  AccessAuthority(Manifests manifests, PermissionTable table);

  // The grants of `key` that match `caller` (none when the key is unknown).
  std::vector<const AclEntry*> resolve(std::string_view key, const Caller& caller) const;

  // Admission of one shell operation named `name` ("plugin:window|close"): the plugin and
  // command, or the refusal "Command " + name + " not allowed by ACL".
  std::expected<Admitted, std::string> admit(std::string_view name, const Caller& caller) const;

  const Manifests& manifests() const { return manifests_; }
  const PermissionTable& table() const { return table_; }

 private:
  Manifests manifests_;
  PermissionTable table_;
};

// Glob match of `text` against `pattern`: "*" any run of characters, "?" one character.
bool glob_match(std::string_view pattern, std::string_view text);

// The refusal of an operation that the table does not admit.
std::string not_allowed_text(std::string_view name);

}  // namespace nusk::shell
