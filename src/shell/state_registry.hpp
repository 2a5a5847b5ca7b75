// The registry of managed states, keyed by type. Each type is registered at most once and stays
// for the life of the registry; lookups are safe from any thread.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>

namespace nusk::shell {

// The full name of `type` ("nusk::DbState"), as the registry's refusal names it.
std::string type_display_name(const std::type_info& type);

class StateRegistry {
 public:
  // Registers `state` under its type. A type registered before is refused with
  // "state for type '{}' is already being managed" and the first state is kept.
  template <typename T>
  std::expected<void, std::string> manage(std::shared_ptr<T> state) {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(state)));
  }

  // The state of type T, or null when none is registered.
  template <typename T>
  std::shared_ptr<T> get() const {
    return std::static_pointer_cast<T>(get_erased(typeid(T)));
  }

 private:
  std::expected<void, std::string> manage_erased(const std::type_info& type,
                                                 std::shared_ptr<void> state);
  std::shared_ptr<void> get_erased(const std::type_info& type) const;

  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;  // GUARDED_BY(mutex_)
};

}  // namespace nusk::shell
