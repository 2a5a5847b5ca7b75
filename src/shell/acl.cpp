/*
 * Decides whether a page may run a shell operation. Admission looks the full operation name up
 * among the denied and the allowed entries, tests each entry's origin and label globs against the
 * caller, and yields the split name with the plugin's scope or a refusal text. A name without an
 * allowing entry is refused.
 */
#include "shell/acl.hpp"

namespace nusk::shell {

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matching with one backtrack point: linear in practice, never recursive.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      // On a mismatch the latest star takes one more character and matching restarts behind it.
      // With "a*c" and "abc", "c" fails on "b", resume goes from 1 to 2, and "c" then matches.
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string not_allowed_text(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

AccessAuthority::AccessAuthority(Manifests manifests, PermissionTable table)
    : manifests_(std::move(manifests)), table_(std::move(table)) {}

namespace {

bool any_match(const std::vector<std::string>& patterns, std::string_view label) {
  for (const auto& pattern : patterns) {
    if (glob_match(pattern, label)) return true;
  }
  return false;
}

bool matches(const AclEntry& entry, const Caller& caller) {
  const bool origin = entry.local_origin
                          ? caller.local
                          : !caller.local && glob_match(entry.remote_pattern, caller.url);
  // One matching label of either kind is enough; an entry with both lists empty matches no caller.
  return origin && (any_match(entry.webview_patterns, caller.webview) ||
                    any_match(entry.window_patterns, caller.window));
}

std::vector<const AclEntry*> matching(const std::map<std::string, std::vector<AclEntry>>& map,
                                      std::string_view key, const Caller& caller) {
  std::vector<const AclEntry*> found;
  auto entries = map.find(std::string(key));
  if (entries == map.end()) return found;
  for (const auto& entry : entries->second) {
    // The pointers refer into the table, so they must not outlive it.
    if (matches(entry, caller)) found.push_back(&entry);
  }
  return found;
}

}  // namespace

std::vector<const AclEntry*> AccessAuthority::resolve(std::string_view key,
                                                      const Caller& caller) const {
  return matching(table_.allowed, key, caller);
}

std::expected<Admitted, std::string> AccessAuthority::admit(std::string_view name,
                                                            const Caller& caller) const {
  constexpr std::string_view PREFIX = "plugin:";
  const auto bar = name.find('|');
  if (!name.starts_with(PREFIX) || bar == std::string_view::npos) {
    return std::unexpected(not_allowed_text(name));
  }
  // A matching denial wins over any grant.
  if (!matching(table_.denied, name, caller).empty() || resolve(name, caller).empty()) {
    return std::unexpected(not_allowed_text(name));
  }
  Admitted admitted;
  // For "plugin:window|close" the bar is at 13, so 6 characters from 7 give "window" and the rest
  // from 14 gives "close". The prefix holds no bar, so the length cannot underflow.
  admitted.plugin = std::string(name.substr(PREFIX.size(), bar - PREFIX.size()));
  admitted.command = std::string(name.substr(bar + 1));
  if (auto scope = table_.global_scopes.find(admitted.plugin);
      scope != table_.global_scopes.end()) {
    admitted.global_scope = scope->second;
  }
  return admitted;
}

}  // namespace nusk::shell
