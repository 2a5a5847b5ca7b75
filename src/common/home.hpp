// The home folder: $HOME when set and not empty, otherwise the passwd entry of the current
// user. Tests replace the provider (or take the home folder away) with ScopedHomeProvider.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

namespace nusk {

using HomeProvider = std::function<std::optional<std::filesystem::path>()>;

// The current user's home folder, or no value when none can be found. Thread-safe.
std::optional<std::filesystem::path> home_dir();

// The lookup used when no provider is installed: $HOME, then the passwd entry.
std::optional<std::filesystem::path> system_home_dir();

// Installs `provider` for the whole process; an empty function restores the system lookup.
void set_home_provider(HomeProvider provider);

// Installs a provider for its lifetime and restores the previous one afterwards.
class ScopedHomeProvider {
 public:
  explicit ScopedHomeProvider(HomeProvider provider);
  ~ScopedHomeProvider();
  ScopedHomeProvider(const ScopedHomeProvider&) = delete;
  ScopedHomeProvider& operator=(const ScopedHomeProvider&) = delete;

 private:
  HomeProvider previous_;
};

}  // namespace nusk
