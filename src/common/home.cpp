/*
 * Looks up the home folder through a replaceable process-wide function, falling back to the system
 * when none is installed. One mutex guards that function wherever it is read or swapped. A scoped
 * override hands back what it displaced, so nested overrides must end in reverse order.
 */
#include "common/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "common/annotations.hpp"

namespace nusk {
namespace {

std::mutex provider_mutex;
// Empty means the system lookup.
HomeProvider current_provider GUARDED_BY(provider_mutex);

}  // namespace

std::optional<std::filesystem::path> system_home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || !*found->pw_dir) {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> home_dir() {
  HomeProvider provider;
  {
    // The copy is called after the lock is released, so a provider may itself call home_dir() or
    // set_home_provider() without deadlocking on this non-recursive mutex.
    std::lock_guard lock(provider_mutex);
    provider = current_provider;
  }
  return provider ? provider() : system_home_dir();
}

void set_home_provider(HomeProvider provider) {
  std::lock_guard lock(provider_mutex);
  current_provider = std::move(provider);
}

ScopedHomeProvider::ScopedHomeProvider(HomeProvider provider) {
  std::lock_guard lock(provider_mutex);
  previous_ = std::exchange(current_provider, std::move(provider));
}

ScopedHomeProvider::~ScopedHomeProvider() { set_home_provider(std::move(previous_)); }

}  // namespace nusk
