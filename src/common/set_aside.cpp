#include "common/set_aside.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

namespace nusk {

namespace {

constexpr int FREE_NAME_TRIES = 100;

std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

}  // namespace

std::expected<std::filesystem::path, std::string> move_broken_aside(
    const std::filesystem::path& path, std::initializer_list<std::string_view> companions) {
  const std::string base = path.string() + ".broken-" + utc_stamp();
  for (int n = 1; n <= FREE_NAME_TRIES; ++n) {
    const std::string target = n == 1 ? base : base + "-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    for (const auto suffix : companions) {
      const std::string from = path.string() + std::string(suffix);
      const std::string to = target + std::string(suffix);
      // A companion that is not there is not an error; one that cannot move is left beside the
      // new store, which then takes it for its own: it must not stay.
      if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0 &&
          errno != ENOENT) {
        std::error_code ignored;
        std::filesystem::remove(from, ignored);
      }
    }
    return std::filesystem::path(target);
  }
  return std::unexpected(std::string("no free name beside it"));
}

}  // namespace nusk
