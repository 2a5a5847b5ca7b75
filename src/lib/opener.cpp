/*
 * Opens an address through an opener that can be swapped for the whole process, and builds the
 * query strings such addresses carry. open_url calls the installed opener or else starts xdg-open;
 * either way an error comes back as text.
 */
#include "lib/opener.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace nusk::lib {

namespace {

std::mutex g_mutex;
UrlOpener g_opener;  // GUARDED_BY(g_mutex)

std::expected<void, std::string> spawn_opener(const std::string& url) {
  std::string program = "xdg-open";
  std::vector<char*> argv = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  // posix_spawnp gives the error number as its result instead of through errno.
  const int failed = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (failed != 0) return std::unexpected(std::string(std::strerror(failed)));
  // Reap the opener when it ends, without holding up the caller.
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  // Success means started: the opener's exit status is not looked at.
  return {};
}

}  // namespace

std::expected<void, std::string> open_url(const std::string& url) {
  UrlOpener opener;
  {
    std::lock_guard lock(g_mutex);
    // Copied so that the opener runs with the mutex released and may itself call set_url_opener.
    opener = g_opener;
  }
  return opener ? opener(url) : spawn_opener(url);
}

void set_url_opener(UrlOpener opener) {
  std::lock_guard lock(g_mutex);
  g_opener = std::move(opener);
}

std::string connect_page_url(const std::string& query) {
  return "http://localhost:18241/connect?" + query;
}

std::string url_query_escape(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned keeps bytes from 0x80 up positive, so c >> 4 stays within hex: é in UTF-8, C3 A9,
  // becomes %C3%A9.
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

}  // namespace nusk::lib
