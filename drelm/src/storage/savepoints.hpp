// Savepoints over an ordered map of byte-string keys, kept as undo records: each savepoint
// remembers the entry a key held before its first change after the savepoint was set, so a
// rollback restores exactly the keys changed since, and costs nothing for the keys left alone.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "drelm/error.hpp"
#include "storage/mod.hpp"

namespace drelm {

template <class Map>
class MapSavepoints {
 public:
  using Mapped = typename Map::mapped_type;

  void set() { stack_.emplace_back(); }
  bool empty() const { return stack_.empty(); }

  // To be called before `key` of `map` is changed.
  void note(const Map& map, ByteView key) {
    if (stack_.empty()) return;
    Undo& top = stack_.back();
    if (top.find(key) != top.end()) return;
    auto it = map.find(key);
    top.emplace(Bytes(key), it == map.end() ? std::nullopt : std::optional<Mapped>(it->second));
  }

  // To be called before the entries of [first, last) are erased from `map`.
  void note_erase(const Map& map, typename Map::const_iterator first,
                  typename Map::const_iterator last) {
    if (stack_.empty()) return;
    for (; first != last; ++first) note(map, first->first);
  }

  // Restores every key changed since the newest savepoint and forgets that savepoint.
  void rollback(Map& map) {
    Undo undo = pop();
    for (auto& [key, before] : undo) {
      if (before) {
        map.insert_or_assign(key, std::move(*before));
      } else {
        map.erase(key);
      }
    }
  }

  // Forgets the newest savepoint, keeping its changes; an older savepoint still undoes them.
  void release() {
    Undo undo = pop();
    if (stack_.empty()) return;
    Undo& parent = stack_.back();
    for (auto& [key, before] : undo) parent.try_emplace(key, std::move(before));
  }

 private:
  using Undo = std::map<Bytes, std::optional<Mapped>, std::less<>>;

  Undo pop() {
    if (stack_.empty()) internal_error("no savepoint is set");
    Undo undo = std::move(stack_.back());
    stack_.pop_back();
    return undo;
  }

  std::vector<Undo> stack_;
};

}  // namespace drelm
