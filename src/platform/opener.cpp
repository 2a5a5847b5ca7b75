/*
 * Hands addresses and folders to the desktop, and answers a page's opener calls. An item to reveal
 * is first reduced to the folder that holds it, and a folder to its canonical path, which then
 * goes through open_url as an address does. One mutex-guarded opener is shared by the whole
 * process and, when set, takes the place of starting a program. The plugin entry checks its
 * arguments, and for addresses the scope, before it opens anything.
 */
#include "platform/opener.hpp"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/browser.hpp"
#include "platform/spawn.hpp"
#include "shell/acl.hpp"
#include "shell/app.hpp"
#include "shell/call.hpp"

namespace nusk::platform {

namespace {

std::mutex g_mutex;
UrlOpener g_opener;  // GUARDED_BY(g_mutex)

std::expected<void, std::string> spawn_opener(const std::string& url) {
  const char* path = std::getenv("PATH");
  // The fallback list applies only when PATH is unset. A PATH that is set but empty is passed on
  // as it is, holds no folder to search, and ends in "xdg-open not found".
  return spawn_detached({"xdg-open", url}, path ? path : "/usr/local/bin:/usr/bin:/bin");
}

// Returns a copy so that the lock is released before the opener runs; an opener that itself calls
// set_url_opener would otherwise lock this non-recursive mutex twice.
UrlOpener installed_opener() {
  std::lock_guard lock(g_mutex);
  return g_opener;
}

}  // namespace

std::expected<void, std::string> open_url(const std::string& url) {
  const UrlOpener opener = installed_opener();
  return opener ? opener(url) : spawn_opener(url);
}

std::expected<void, std::string> open_in_browser_window(const std::string& url) {
  if (const UrlOpener opener = installed_opener()) return opener(url);
  auto started = launch_browser_window(browser_lookup_from_environment(), url);
  if (!started) return std::unexpected(started.error());
  return {};
}

std::expected<void, std::string> open_folder(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  // Resolves links and fails for a missing path, so the directory check below sees the real
  // target.
  const fs::path folder = fs::canonical(path, error);
  if (error) return std::unexpected(error.message());
  if (!fs::is_directory(folder, error)) {
    return std::unexpected(std::make_error_code(std::errc::not_a_directory).message());
  }
  return open_url(folder.string());
}

std::expected<void, std::string> reveal_in_folder(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  // Looks at the link itself, so a link whose target is gone still counts as existing.
  if (!fs::exists(fs::symlink_status(path, error))) {
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory).message());
  }
  // A bare "notes.txt" has an empty parent path, which open_folder could not resolve. Links are
  // not followed here: for /a/link pointing to /b/file, /a is opened.
  const fs::path absolute = fs::absolute(path, error);
  if (error) return std::unexpected(error.message());
  return open_folder(absolute.parent_path());
}

void set_url_opener(UrlOpener opener) {
  std::lock_guard lock(g_mutex);
  g_opener = std::move(opener);
}

bool url_in_scope(const std::string& url, const shell::Scope& scope) {
  auto listed = [&url](const std::vector<nlohmann::json>& values) {
    for (const auto& value : values) {
      if (value.is_object() && value.contains("url") && value["url"].is_string() &&
          shell::glob_match(value["url"].get<std::string>(), url)) {
        return true;
      }
    }
    return false;
  };
  // A denied pattern wins over an allowed one, and an empty allow list admits nothing.
  return listed(scope.allow) && !listed(scope.deny);
}

void opener_plugin(shell::Call& call, const shell::Admitted& admitted) {
  const auto* args = std::get_if<nlohmann::json>(&call.args);
  // Gives nothing when the call carries no JSON object, the key is absent or its value is not a
  // string, so callers need a single check.
  auto text = [args](const char* key) -> std::optional<std::string> {
    if (!args || !args->is_object() || !args->contains(key) || !(*args)[key].is_string()) {
      return std::nullopt;
    }
    return (*args)[key].get<std::string>();
  };
  if (admitted.command == "open_url") {
    auto url = text("url");
    if (!url) return call.responder.reject("open_url needs the text url");
    if (!admitted.global_scope || !url_in_scope(*url, *admitted.global_scope)) {
      return call.responder.reject("Not allowed to open url " + *url);
    }
    (void)open_url(*url);  // a browser that cannot start is not the page's error
    return call.responder.resolve("null");
  }
  if (admitted.command == "reveal_item_in_dir") {
    auto path = text("path");
    std::error_code error;
    // A relative path is refused because it would depend on this process's working folder.
    if (!path || !std::filesystem::path(*path).is_absolute() ||
        !std::filesystem::exists(*path, error)) {
      return call.responder.reject("reveal_item_in_dir needs the path of an existing item");
    }
    (void)reveal_in_folder(*path);  // a file manager that cannot start is not the page's error
    return call.responder.resolve("null");
  }
  call.responder.reject(shell::not_available_text(call.command));
}

std::string connect_page_url(const std::string& query) {
  return "http://localhost:18241/connect?" + query;
}

std::string url_query_escape(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes above 0x7F from becoming negative indexes into hex. A space
  // (0x20) becomes "%20", and the two UTF-8 bytes C3 A9 become "%C3%A9".
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == ',';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  return out;
}

}  // namespace nusk::platform
