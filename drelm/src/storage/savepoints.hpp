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

// A stack of savepoints, each the undo records of the keys changed since it was set: what
// each key held before its first change (`Before`).
template <class Before>
class UndoStack {
 public:
  using Undo = std::map<Bytes, Before, std::less<>>;

  void set() { stack_.emplace_back(); }
  bool empty() const { return stack_.empty(); }

  // The newest savepoint's records, or none when no savepoint is set.
  Undo* top() { return stack_.empty() ? nullptr : &stack_.back(); }

  // Removes the newest savepoint and returns its records.
  Undo pop() {
    if (stack_.empty()) internal_error("no savepoint is set");
    Undo undo = std::move(stack_.back());
    stack_.pop_back();
    return undo;
  }

  // Forgets the newest savepoint, keeping its changes; an older savepoint still undoes them.
  void release() {
    Undo undo = pop();
    if (stack_.empty()) return;
    Undo& parent = stack_.back();
    for (auto& [key, before] : undo) parent.try_emplace(key, std::move(before));
  }

 private:
  std::vector<Undo> stack_;
};

template <class Map>
class MapSavepoints : public UndoStack<std::optional<typename Map::mapped_type>> {
 public:
  using Mapped = typename Map::mapped_type;

  // To be called before `key` of `map` is changed.
  void note(const Map& map, ByteView key) {
    auto* top = this->top();
    if (!top || top->find(key) != top->end()) return;
    auto it = map.find(key);
    top->emplace(Bytes(key), it == map.end() ? std::nullopt : std::optional<Mapped>(it->second));
  }

  // To be called before the entries of [first, last) are erased from `map`.
  void note_erase(const Map& map, typename Map::const_iterator first,
                  typename Map::const_iterator last) {
    if (this->empty()) return;
    for (; first != last; ++first) note(map, first->first);
  }

  // Restores every key changed since the newest savepoint and forgets that savepoint.
  void rollback(Map& map) {
    for (auto& [key, before] : this->pop()) {
      if (before) {
        map.insert_or_assign(key, std::move(*before));
      } else {
        map.erase(key);
      }
    }
  }
};

}  // namespace drelm
