/*
 * Hands out ids for a page's resources and listeners and enforces their limits. Both tables and
 * their id counters share one mutex, while the pixel total is an atomic counter outside it. An
 * image first reserves its pixels there, then goes through the same add as other resources; the
 * reservation ends when its last owner lets go, which may be after its id was closed.
 */
#include "shell/core_ops/core_state.hpp"

#include <memory>
#include <string>
#include <utility>

namespace nusk::shell {

namespace {

// An image with its share of the page's pixel count, given back when the image goes.
struct CountedImage {
  Image image;
  // Shared, so the counter is still there for an image that outlives its CoreState.
  std::shared_ptr<std::atomic<std::uint64_t>> held;
  std::uint64_t pixels = 0;
  CountedImage(Image i, std::shared_ptr<std::atomic<std::uint64_t>> h, std::uint64_t p)
      : image(std::move(i)), held(std::move(h)), pixels(p) {}
  // A copy would give the same pixels back twice.
  CountedImage(const CountedImage&) = delete;
  CountedImage& operator=(const CountedImage&) = delete;
  ~CountedImage() { held->fetch_sub(pixels); }
};

}  // namespace

std::expected<std::uint32_t, std::string> CoreState::add_image(Image image) {
  const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
  // If another thread changes the total first, the exchange reloads `held` and the limit is
  // checked again. A sum exactly at the limit is accepted.
  std::uint64_t held = held_pixels_->load();
  do {
    if (held + pixels > MAX_HELD_IMAGE_PIXELS) {
      return std::unexpected("the page's images hold " + std::to_string(held) +
                             " pixels and this one has " + std::to_string(pixels) +
                             ": together they may hold at most " +
                             std::to_string(MAX_HELD_IMAGE_PIXELS) + " (close some first)");
    }
  } while (!held_pixels_->compare_exchange_weak(held, held + pixels));
  auto counted = std::make_shared<CountedImage>(std::move(image), held_pixels_, pixels);
  // Points at the image but owns the whole CountedImage, so the pixels are given back with the
  // last Image pointer.
  std::shared_ptr<Image> shared(counted, &counted->image);
  counted.reset();
  auto rid = add(std::move(shared));  // a refusal drops the image, and its count with it
  if (!rid) return std::unexpected("too many resources are open");
  return *rid;
}

std::optional<std::uint32_t> CoreState::add(Resource resource) {
  std::lock_guard lock(mutex_);
  // UINT32_MAX is never handed out, so the counter cannot wrap round to used ids.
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
  // An id registered for another event counts as not found, and its listener stays.
  if (found == listeners_.end() || found->second.event != event) return false;
  listeners_.erase(found);
  return true;
}

std::vector<std::pair<std::uint32_t, Listener>> CoreState::listeners(
    const std::string& event) const {
  std::lock_guard lock(mutex_);
  // Copies in ascending id order, usable without the lock.
  std::vector<std::pair<std::uint32_t, Listener>> out;
  for (const auto& [id, listener] : listeners_) {
    if (listener.event == event) out.emplace_back(id, listener);
  }
  return out;
}

}  // namespace nusk::shell
