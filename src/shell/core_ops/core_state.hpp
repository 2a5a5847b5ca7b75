// What the core operations keep between calls: the resources the page holds by id (images,
// menus and their items, tray icons) and the event listeners it registered. Main thread only,
// like the operations; a mutex guards it all the same, so a test's thread may read it.
//
// A page can make only so many resources (MAX_RESOURCES) and listeners (MAX_LISTENERS), and
// its images hold only so many pixels together (MAX_HELD_IMAGE_PIXELS, counted for as long as
// an image lives: also inside a menu item or a tray icon after its id was closed): past that a
// call is refused, so no page grows the program's memory without bound.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/core_ops/core_ops.hpp"
#include "shell/core_ops/image.hpp"

namespace nusk::shell {

struct MenuNode;
struct TrayIcon;

using Resource =
    std::variant<std::shared_ptr<Image>, std::shared_ptr<MenuNode>, std::shared_ptr<TrayIcon>>;

struct Listener {
  std::string event;
  std::uint64_t handler = 0;  // the page's own number for its callback
  std::string label;          // the window that listens
};

class CoreState {
 public:
  static constexpr std::size_t MAX_RESOURCES = 4096;
  static constexpr std::size_t MAX_LISTENERS = 4096;

  // A new id for `resource` (ids start at 1 and are never reused), or none when the page
  // holds MAX_RESOURCES already.
  std::optional<std::uint32_t> add(Resource resource);
  // The resource `rid` when it is a T.
  template <typename T>
  std::shared_ptr<T> get(std::uint32_t rid) const {
    std::lock_guard lock(mutex_);
    auto found = resources_.find(rid);
    if (found == resources_.end()) return nullptr;
    if (auto* held = std::get_if<std::shared_ptr<T>>(&found->second)) return *held;
    return nullptr;
  }
  // Drops the resource; false when there is none of that id.
  bool close(std::uint32_t rid);
  std::size_t resource_count() const;

  // A new id for `image`, counted in the pixels the page's images hold; refused past
  // MAX_HELD_IMAGE_PIXELS or MAX_RESOURCES.
  std::expected<std::uint32_t, std::string> add_image(Image image);
  // How many pixels the page's images hold now.
  std::uint64_t held_pixels() const { return held_pixels_->load(); }

  // Where plugin:image|from_path reads; none (the default) refuses every path.
  ImageFileReader image_files;

  // A new listener's id, or none past MAX_LISTENERS.
  std::optional<std::uint32_t> listen(Listener listener);
  // Drops listener `id` of `event`; false when there is none.
  bool unlisten(const std::string& event, std::uint32_t id);
  // The listeners of `event`, by id.
  std::vector<std::pair<std::uint32_t, Listener>> listeners(const std::string& event) const;

 private:
  mutable std::mutex mutex_;
  std::uint32_t next_rid_ = 1;                   // GUARDED_BY(mutex_)
  std::map<std::uint32_t, Resource> resources_;  // GUARDED_BY(mutex_)
  std::uint32_t next_listener_ = 1;              // GUARDED_BY(mutex_)
  std::map<std::uint32_t, Listener> listeners_;  // GUARDED_BY(mutex_)
  // Shared with every image made, which gives its pixels back when it goes.
  std::shared_ptr<std::atomic<std::uint64_t>> held_pixels_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

// The resource that the argument `key` names when it is a T, or null after refusing the call
// ("no WHAT with id N", or the argument's own error).
template <typename T>
std::shared_ptr<T> held(CoreCall& op, std::string_view what, std::string_view key = "rid") {
  auto rid = rid_arg(op.args, key);
  if (!rid) {
    op.refuse(rid.error());
    return nullptr;
  }
  auto found = op.state.get<T>(*rid);
  if (!found) op.refuse("no " + std::string(what) + " with id " + std::to_string(*rid));
  return found;
}

// The resource that `args[key]` names when it is a T; null when the argument is absent or
// null; otherwise "no WHAT with id N" or the argument's own error.
template <typename T>
std::expected<std::shared_ptr<T>, std::string> optional_held(const CoreState& state,
                                                             const nlohmann::json& args,
                                                             std::string_view key,
                                                             std::string_view what) {
  if (!has_arg(args, key)) return nullptr;
  auto rid = rid_arg(args, key);
  if (!rid) return std::unexpected(rid.error());
  auto found = state.get<T>(*rid);
  if (!found)
    return std::unexpected("no " + std::string(what) + " with id " + std::to_string(*rid));
  return found;
}

}  // namespace nusk::shell
