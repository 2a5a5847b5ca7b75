/*
 * Keeps type-erased shared pointers under one mutex; the header's templates cast to and from void,
 * so the key alone vouches for a pointer's real type.
 */
#include "shell/state_registry.hpp"

#include <cxxabi.h>

#include <cstdlib>

namespace nusk::shell {

std::string type_display_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  // Falls back to the raw type name if demangling fails; the string is a copy, so the buffer can
  // go.
  std::string name = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);  // allocated by the demangler with malloc
  return name;
}

std::expected<void, std::string> StateRegistry::manage_erased(const std::type_info& type,
                                                              std::shared_ptr<void> state) {
  std::lock_guard lock(mutex_);
  // Tests and inserts in one step: emplace leaves an existing entry in place and returns false in
  // `second`.
  if (!states_.emplace(std::type_index(type), std::move(state)).second) {
    return std::unexpected("state for type '" + type_display_name(type) +
                           "' is already being managed");
  }
  return {};
}

std::shared_ptr<void> StateRegistry::get_erased(const std::type_info& type) const {
  std::lock_guard lock(mutex_);
  auto found = states_.find(std::type_index(type));
  // The returned copy shares ownership, so it stays valid after the lock is released.
  return found == states_.end() ? nullptr : found->second;
}

}  // namespace nusk::shell
