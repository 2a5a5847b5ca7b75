#pragma once
// What one transaction wrote of one HNSW graph, kept for its own later reads of it: for each
// node's links on a layer that it wrote a row of, the live links and the self row as a read of
// the rows (Graph::neighbours with the self row) gives them now, once read; and the vector of
// each node it inserted, as its base row holds it from then on. A read after the first is a
// look-up here, and each row written edits what is held, so that putting many rows in one
// script reads each node's rows once. Until a list is first read, the rows written of it wait
// beside it, and the read takes the state before them from a view that holds it (`Seed`) with
// those writes over it, else the rows themselves. Nodes are under dense ids of its own, given on
// first mention and kept for the transaction. It holds as much as the transaction wrote of the
// graph (no count of writes drops it). Internal to the index code.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "catalog/vector_cache.hpp"

namespace drelm::hnsw {

class WrittenGraph {
 public:
  using Node = std::uint32_t;
  static constexpr Node kNone = UINT32_MAX;
  using Links = std::vector<std::pair<Node, double>>;

  // One node's links on one layer, of which the transaction wrote a row.
  struct List {
    // Whether `links` and `self` are what a read gives; until the first read, `links` is empty.
    bool known = false;
    // The live links in the order of their rows' keys, with the distances the rows hold.
    Links links;
    // The value of the node's self row on the layer (none: no such row).
    std::optional<Tuple> self;
    // Until known: whether `self` is what a read gives, and the writes of link rows since the
    // first (their target, live, distance), in order.
    bool self_known = false;
    struct Write {
      Node to;
      bool live;
      double dist;
    };
    std::vector<Write> waiting;
    bool unreadable = false;  // a write that a read would fail on waits: the rows are read
  };

  // Where the state of a list before the transaction's writes can be had without reading its
  // rows (a view kept across scripts that holds it).
  class Seed {
   public:
    // The live links of `node` on `layer`, in key order, as the rows held them before the
    // transaction wrote any of them, into `out` (their targets named in `w`); false where it
    // does not hold them.
    virtual bool links(WrittenGraph& w, const CompoundKey& node, std::int64_t layer,
                       Links& out) const = 0;
    // The value of its self row there then (none: no such row); false as above.
    virtual bool self(const CompoundKey& node, std::int64_t layer,
                      std::optional<Tuple>& out) const = 0;

   protected:
    ~Seed() = default;
  };
  const Seed* seed = nullptr;

  // The id of node `k`, given anew to a node not seen before.
  Node node(const CompoundKey& k);
  Node find(const CompoundKey& k) const;  // kNone when never mentioned
  std::size_t size() const { return keys_.size(); }
  const CompoundKey& key(Node n) const { return *keys_[n]; }

  // A write of the row of `from`'s links on `layer` to `to`: live, or else trimmed or removed,
  // at `dist` (what a read of the row's distance gives; `number` false where that read fails);
  // for the node's own row (`to` == `from`), `self` is the value put, none for a removal.
  void note_link(const CompoundKey& from, std::int64_t layer, const CompoundKey& to, bool live,
                 double dist, bool number, const std::optional<Tuple>& self);
  // The base row of `k` changes: its vector is no longer known (until `set_vector`).
  void note_node(const CompoundKey& k);
  // `k` is inserted with vector `v`, which its base row holds once the put is written.
  void set_vector(const CompoundKey& k, const Vector& v);

  // The list of n's links on `layer`, null where the transaction wrote no row of it. It stays
  // where it is while the record lives.
  List* list(Node n, std::int64_t layer);
  // Makes the list known from the seed and the writes waiting; false where the seed cannot.
  bool seed_list(Node n, std::int64_t layer);
  // Makes its self row known from the seed; false where it cannot.
  bool seed_self(Node n, std::int64_t layer);
  // Holds the rows read of a list (`links` in key order, each target by its key).
  void fill(Node n, std::int64_t layer, const std::vector<std::pair<CompoundKey, double>>& links,
            std::optional<Tuple> self);
  // Whether the base row of n changed in the transaction.
  bool wrote_node(Node n) const { return n != kNone && written_[n]; }
  // The vector n was inserted with, where its base row changed since only by that insertion;
  // null otherwise.
  const Vector* vector(Node n) const {
    return n == kNone || !vectors_[n] ? nullptr : &*vectors_[n];
  }

 private:
  // The write of a live link to `to` at `dist`, or of no live one, into known links.
  void edit(Links& links, Node to, bool live, double dist) const;
  const std::string& bytes(Node n) const;

  std::unordered_map<CompoundKey, Node, CompoundKeyHash> ids_;
  std::vector<const CompoundKey*> keys_;  // into ids_, whose nodes do not move
  // Each node's key columns as the rows' keys hold them, once an edit compared them.
  mutable std::vector<std::string> bytes_;
  std::vector<char> written_;
  std::vector<std::optional<Vector>> vectors_;
  // By node, its lists on layer 0 (none: no row written); the others by node and layer.
  std::deque<std::optional<List>> bottom_;
  struct LayerHash {
    std::size_t operator()(const std::pair<Node, std::int64_t>& k) const {
      return static_cast<std::size_t>((std::uint64_t{k.first} * 0x9E3779B97F4A7C15u) ^
                                      static_cast<std::uint64_t>(k.second));
    }
  };
  std::unordered_map<std::pair<Node, std::int64_t>, List, LayerHash> upper_;
};

}  // namespace drelm::hnsw
