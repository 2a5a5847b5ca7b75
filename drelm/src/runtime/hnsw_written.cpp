// What a transaction wrote of an HNSW graph, for its own reads (contract in hnsw_written.hpp).
#include "runtime/hnsw_written.hpp"

#include <algorithm>

#include "runtime/hnsw_graph.hpp"

namespace drelm::hnsw {

WrittenGraph::Node WrittenGraph::node(const CompoundKey& k) {
  // The new id is the size of `keys_` before the push, so each array indexed by node must grow by
  // exactly one entry here.
  auto [it, fresh] = ids_.try_emplace(k, static_cast<Node>(keys_.size()));
  if (fresh) {
    keys_.push_back(&it->first);
    bytes_.emplace_back();
    written_.push_back(0);
    vectors_.emplace_back();
    bottom_.emplace_back();
  }
  return it->second;
}

WrittenGraph::Node WrittenGraph::find(const CompoundKey& k) const {
  const auto it = ids_.find(k);
  return it == ids_.end() ? kNone : it->second;
}

WrittenGraph::List* WrittenGraph::list(Node n, std::int64_t layer) {
  if (n == kNone) return nullptr;
  // Adding at the end of a deque and inserting into an unordered_map leave existing elements in
  // place, so a List pointer stays valid while `node` names more nodes.
  if (layer == 0) return bottom_[n] ? &*bottom_[n] : nullptr;
  const auto it = upper_.find({n, layer});
  return it == upper_.end() ? nullptr : &it->second;
}

const std::string& WrittenGraph::bytes(Node n) const {
  // Never empty once encoded: the field and the position are encoded after the key values.
  if (bytes_[n].empty()) bytes_[n] = node_key_bytes(*keys_[n]);
  return bytes_[n];
}

void WrittenGraph::edit(Links& links, Node to, bool live, double dist) const {
  // Where `to` is or belongs: the rows are in the byte order of their targets' key columns.
  const std::string& key = bytes(to);
  // `bytes` may encode other nodes' keys during the search, but it assigns to existing strings and
  // never resizes `bytes_`, so the reference `key` holds.
  const auto at = std::lower_bound(
      links.begin(), links.end(), key,
      [&](const std::pair<Node, double>& a, const std::string& b) { return bytes(a.first) < b; });
  const bool present = at != links.end() && at->first == to;
  if (live) {
    if (present) {
      at->second = dist;
    } else {
      links.insert(at, {to, dist});
    }
  } else if (present) {
    links.erase(at);
  }
}

void WrittenGraph::note_link(const CompoundKey& from, std::int64_t layer, const CompoundKey& to,
                             bool live, double dist, bool number,
                             const std::optional<Tuple>& self) {
  const Node f = node(from);
  List* l = list(f, layer);
  if (l == nullptr) l = layer == 0 ? &bottom_[f].emplace() : &upper_[{f, layer}];
  if (to == from) {
    l->self = self;
    l->self_known = true;
    return;
  }
  if (live && !number) {
    // A read of this row fails: the rows are read again, as they would be without this record.
    *l = List{};
    // The reset also dropped the waiting writes. Until `fill` replaces the list, later link writes
    // are neither edited in nor queued, and both seed functions refuse it.
    l->unreadable = true;
    return;
  }
  const Node t = node(to);
  if (l->known) {
    edit(l->links, t, live, dist);
  } else if (!l->unreadable) {
    l->waiting.push_back({t, live, dist});
  }
}

bool WrittenGraph::seed_list(Node n, std::int64_t layer) {
  List* l = list(n, layer);
  if (l == nullptr || seed == nullptr || l->unreadable) return false;
  // A self row the transaction wrote is already known here, so the seed's older value cannot
  // replace it.
  if (!l->self_known && !seed_self(n, layer)) return false;
  Links links;
  if (!seed->links(*this, key(n), layer, links)) return false;
  // Replayed in write order, so the last write to a target wins: a seed of A at 0.5 with A
  // removed, then B live at 0.3, gives only B at 0.3. Working on a local list leaves `waiting`
  // intact when the seed fails.
  for (const List::Write& w : l->waiting) edit(links, w.to, w.live, w.dist);
  l->links = std::move(links);
  l->waiting = {};
  l->known = true;
  return true;
}

bool WrittenGraph::seed_self(Node n, std::int64_t layer) {
  List* l = list(n, layer);
  if (l == nullptr || seed == nullptr || l->unreadable) return false;
  if (l->self_known) return true;
  std::optional<Tuple> self;
  if (!seed->self(key(n), layer, self)) return false;
  l->self = std::move(self);
  l->self_known = true;
  return true;
}

void WrittenGraph::note_node(const CompoundKey& k) {
  const Node n = node(k);
  written_[n] = 1;
  // The flag stays set while the vector is dropped, so `wrote_node` is true and `vector` gives
  // null.
  vectors_[n].reset();
}

void WrittenGraph::set_vector(const CompoundKey& k, const Vector& v) {
  const Node n = node(k);
  written_[n] = 1;
  vectors_[n] = v;
}

void WrittenGraph::fill(Node n, std::int64_t layer,
                        const std::vector<std::pair<CompoundKey, double>>& links,
                        std::optional<Tuple> self) {
  Links held;
  held.reserve(links.size());
  for (const auto& [k, d] : links) held.emplace_back(node(k), d);
  List* l = list(n, layer);
  if (l == nullptr) return;
  *l = List{};
  // The rows just read replace everything held, waiting writes and the unreadable flag included,
  // so no earlier write is applied a second time.
  l->known = true;
  l->self_known = true;
  l->links = std::move(held);
  l->self = std::move(self);
}

}  // namespace drelm::hnsw
