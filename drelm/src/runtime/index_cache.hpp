#pragma once
// Decoded index data kept across the scripts of one database: each cache slot holds what
// searches read of one index (decoded vectors and neighbour lists, a row count) for one
// committed state of the relations it depends on, and is dropped when a transaction that wrote
// one of them commits.
//
// Coherence. A slot is filled only by transactions whose reads match one committed state:
// - Commits that wrote stored relations are counted; the count and the number of such commits
//   in flight form one stamp (`stamp`). A reader that saw the same stamp, with none in flight,
//   just before and just after its storage transaction opened reads the state of that stamp
//   (`reader_view`). A writer reads what is committed at each read: its view is taken when it
//   leases a slot, while no such commit is in flight.
// - Each relation keeps the stamp of the last commit that wrote it. A slot is leased only to a
//   transaction whose view is at or after the last write of every relation the slot depends on,
//   and that has written none of them itself (its reads would see its own writes).
// - `begin_commit` and `end_commit` bracket the storage commit of every transaction that wrote
//   stored relations (`ScriptTx::written`), whether the commit succeeds or not.
// - A slot that depends on a written relation is dropped at the commit, unless the transaction
//   wrote its relations row by row (none is in `ScriptTx::written_whole`) and left a patch for
//   it (`ScriptTx::cache_patches`) that names every entry the writes may have changed: then the
//   slot forgets those entries and is kept. A patch that only forgets may meet other patches
//   and fills in any order: what a reader of the state before the commit filled is the state
//   after it wherever the patch does not reach. Leases to readers of states before the commit
//   end before the patch is applied, and none is given after.
// - A patch may instead write its changes into the content (`follows`) when the commit landed
//   and no other commit was in flight at any time from its beginning to its end: every patch
//   before it was then applied, so the content holds the state just before it, or, where a
//   writer read this commit's rows into it meanwhile, the state after it (a patch of rows
//   written is written the same way over both).
// Threads: any number of scripts lease slots at once; a slot is leased to one of them at a time
// (the others read storage themselves meanwhile), so its content needs no lock of its own.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace drelm {

struct ScriptTx;

// What a slot holds; its size in bytes bounds how much a slot keeps.
class IndexCacheContent {
 public:
  virtual ~IndexCacheContent() = default;
};

// What one transaction changed of the data behind one slot.
class IndexCachePatch {
 public:
  virtual ~IndexCachePatch() = default;
  // Makes `content` forget every entry the changes may have reached; false when the slot is
  // better dropped (the content is then left as it is). With `follows`, the content holds the
  // state just before the changes, which have committed, and may take them in instead.
  virtual bool apply(IndexCacheContent& content, bool follows) const = 0;
};

enum class IndexCacheKind : std::uint8_t { HnswGraph, RowCount, FtsPostings };

class IndexCaches {
 public:
  struct Slot {
    std::mutex lock;
    std::unique_ptr<IndexCacheContent> content;  // GUARDED_BY(lock)
  };

  // The slot's content while the lease lives; empty when the transaction may not use the slot
  // (the caller then reads storage as if nothing were cached).
  class Lease {
   public:
    Lease() = default;
    Lease(std::shared_ptr<Slot> slot, std::unique_lock<std::mutex> held)
        : slot_(std::move(slot)), held_(std::move(held)) {}
    explicit operator bool() const { return slot_ != nullptr; }
    // The content, made by `make()` when the slot is empty.
    template <class T, class Make>
    T& get(Make&& make) {
      if (!slot_->content) slot_->content = make();
      return static_cast<T&>(*slot_->content);
    }

   private:
    std::shared_ptr<Slot> slot_;
    std::unique_lock<std::mutex> held_;
  };

  std::uint64_t stamp() const { return state_.load(std::memory_order_acquire); }
  // The view of a reader that read `before` and `after` around the opening of its storage
  // transaction (`locked`: the engine keeps every commit out while the reader lives, so `after`
  // alone tells); none when a commit of written relations may have fallen between.
  static std::optional<std::uint64_t> reader_view(std::uint64_t before, std::uint64_t after,
                                                  bool locked);

  // What `end_commit` needs of `begin_commit`: whether the commit began with none in flight,
  // and the count of commits begun.
  struct Ticket {
    bool alone = false;
    std::uint64_t begun = 0;
  };
  Ticket begin_commit();
  // After the storage commit of `tx` (its `written`, `written_whole` and `cache_patches`), which
  // `landed` or failed.
  void end_commit(const ScriptTx& tx, const Ticket& ticket, bool landed);

  // The slot of (kind, id), whose content depends on the relations `deps`, for `tx`.
  Lease lease(const ScriptTx& tx, IndexCacheKind kind, std::uint64_t id,
              std::span<const std::uint64_t> deps);
  // The slot of (kind, id) for a writer `tx` that wrote the relations `deps` row by row only
  // (none of them whole): while `stamp()` stays `*at` (set here), no commit has begun since and
  // the content is the latest committed state of `deps`, which `tx` reads wherever it did not
  // write itself. Its own writes it reads from storage, and keeps out of the content. Empty
  // where not given.
  Lease lease_for_rows(const ScriptTx& tx, IndexCacheKind kind, std::uint64_t id,
                       std::span<const std::uint64_t> deps, std::uint64_t* at);

 private:
  // The slot of (kind, id), created with `deps` when missing, locked for the caller unless
  // another holds it; REQUIRES(lock_).
  Lease take(IndexCacheKind kind, std::uint64_t id, std::span<const std::uint64_t> deps);

  static constexpr std::uint64_t kInFlight = std::uint64_t{1} << 40;

  // Commits counted in the low 40 bits, commits in flight above them.
  std::atomic<std::uint64_t> state_{0};
  std::mutex lock_;
  std::uint64_t begun_ = 0;                            // GUARDED_BY(lock_): commits begun
  std::map<std::uint64_t, std::uint64_t> last_write_;  // GUARDED_BY(lock_): relation -> stamp
  struct Entry {
    std::shared_ptr<Slot> slot;
    std::vector<std::uint64_t> deps;
  };
  std::map<std::pair<IndexCacheKind, std::uint64_t>, Entry> slots_;  // GUARDED_BY(lock_)
};

// Brackets the storage commit of `tx` as `IndexCaches` requires; nothing for a transaction that
// wrote no stored relation or has no caches.
class IndexCacheCommit {
 public:
  explicit IndexCacheCommit(const ScriptTx& tx);
  ~IndexCacheCommit();
  IndexCacheCommit(const IndexCacheCommit&) = delete;
  IndexCacheCommit& operator=(const IndexCacheCommit&) = delete;
  // The storage commit landed.
  void landed() { landed_ = true; }

 private:
  const ScriptTx& tx_;
  bool active_ = false;
  bool landed_ = false;
  IndexCaches::Ticket ticket_;
};

}  // namespace drelm
