#include "shell/core_ops/core_state.hpp"

namespace nusk::shell {

std::optional<std::uint32_t> CoreState::add(Resource resource) {
  std::lock_guard lock(mutex_);
  if (resources_.size() >= MAX_RESOURCES || next_rid_ == UINT32_MAX) return std::nullopt;
  const std::uint32_t rid = next_rid_++;
  resources_.emplace(rid, std::move(resource));
  return rid;
}

bool CoreState::close(std::uint32_t rid) {
  Resource gone;  // released after the lock: a tray icon's end talks to the bus
  {
    std::lock_guard lock(mutex_);
    auto found = resources_.find(rid);
    if (found == resources_.end()) return false;
    gone = std::move(found->second);
    resources_.erase(found);
  }
  return true;
}

std::size_t CoreState::resource_count() const {
  std::lock_guard lock(mutex_);
  return resources_.size();
}

std::optional<std::uint32_t> CoreState::listen(Listener listener) {
  std::lock_guard lock(mutex_);
  if (listeners_.size() >= MAX_LISTENERS || next_listener_ == UINT32_MAX) return std::nullopt;
  const std::uint32_t id = next_listener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

bool CoreState::unlisten(const std::string& event, std::uint32_t id) {
  std::lock_guard lock(mutex_);
  auto found = listeners_.find(id);
  if (found == listeners_.end() || found->second.event != event) return false;
  listeners_.erase(found);
  return true;
}

std::vector<std::pair<std::uint32_t, Listener>> CoreState::listeners(
    const std::string& event) const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::uint32_t, Listener>> out;
  for (const auto& [id, listener] : listeners_) {
    if (listener.event == event) out.emplace_back(id, listener);
  }
  return out;
}

}  // namespace nusk::shell
