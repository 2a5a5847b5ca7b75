// An iterator over one transaction's view. It shares the transaction's state, so it keeps the
// transaction (and through it the database) alive, and takes the transaction's mutex for every
// call that reads the transaction's write batch.
#include <utility>

#include "bridge/internal.hpp"

namespace drelm::bridge {

struct IterBridge::Impl {
  std::shared_ptr<TxState> tx;
  rocksdb::ReadOptions read_options;
  std::string upper;  // the bound's bytes; `upper_slice` points into it
  rocksdb::Slice upper_slice;
  std::unique_ptr<rocksdb::Iterator> it;  // GUARDED_BY(tx->mu); absent until start
  // Set by start for a reader's iterator: the database's own, which shares nothing with the
  // transaction's other objects, so stepping it needs no lock (one thread steps it at a time).
  bool plain = false;

  rocksdb::Iterator& started() const {
    if (!it) bridge_fault("iterator used before start");
    return *it;
  }
};

IterBridge::IterBridge(std::shared_ptr<TxState> tx) : impl_(std::make_unique<Impl>()) {
  impl_->tx = std::move(tx);
  impl_->read_options.ignore_range_deletions = true;
  impl_->read_options.auto_prefix_mode = true;
}

IterBridge::~IterBridge() {
  // The iterator reads the transaction's write batch: free it under the lock, before the state.
  std::lock_guard lock(impl_->tx->mu);
  impl_->it.reset();
}

void IterBridge::set_auto_prefix_mode(bool on) { impl_->read_options.auto_prefix_mode = on; }

void IterBridge::set_fill_cache(bool on) { impl_->read_options.fill_cache = on; }

void IterBridge::set_upper_bound(ByteSlice upper) {
  impl_->upper.assign(upper);
  impl_->upper_slice = rocksdb::Slice(impl_->upper);
  impl_->read_options.iterate_upper_bound = &impl_->upper_slice;
}

void IterBridge::start() {
  std::lock_guard lock(impl_->tx->mu);
  if (!impl_->tx->txn && !impl_->tx->reader) bridge_fault("iterator on a transaction before start");
  impl_->read_options.snapshot = impl_->tx->read_options.snapshot;
  // A reader has no writes of its own to merge in: the database's iterator at its snapshot
  // reads the same entries without the transaction's merging layer.
  impl_->plain = impl_->tx->reader;
  impl_->it.reset(impl_->plain ? impl_->tx->db->NewIterator(impl_->read_options)
                               : impl_->tx->txn->GetIterator(impl_->read_options));
}

void IterBridge::seek(ByteSlice key) {
  std::lock_guard lock(impl_->tx->mu);
  impl_->started().Seek(to_slice(key));
}

void IterBridge::next() {
  std::lock_guard lock(impl_->tx->mu);
  impl_->started().Next();
}

bool IterBridge::is_valid() const {
  std::lock_guard lock(impl_->tx->mu);
  return impl_->started().Valid();
}

ByteSlice IterBridge::key() const {
  std::lock_guard lock(impl_->tx->mu);
  return to_bytes(impl_->started().key());
}

ByteSlice IterBridge::value() const {
  std::lock_guard lock(impl_->tx->mu);
  return to_bytes(impl_->started().value());
}

void IterBridge::copy_current(Bytes* key, Bytes* value) const {
  std::lock_guard lock(impl_->tx->mu);
  rocksdb::Iterator& it = impl_->started();
  if (key != nullptr) key->assign(to_bytes(it.key()));
  if (value != nullptr) value->assign(to_bytes(it.value()));
}

bool IterBridge::copy_if_valid(Bytes* key, Bytes* value) const {
  std::lock_guard lock(impl_->tx->mu);
  rocksdb::Iterator& it = impl_->started();
  if (!it.Valid()) return false;
  if (key != nullptr) key->assign(to_bytes(it.key()));
  if (value != nullptr) value->assign(to_bytes(it.value()));
  return true;
}

bool IterBridge::step(bool advance, ByteSlice& key, ByteSlice& value, Bytes& key_buf,
                      Bytes& value_buf) {
  if (impl_->plain) {
    rocksdb::Iterator& it = *impl_->it;
    if (advance) it.Next();
    if (!it.Valid()) return false;
    key = to_bytes(it.key());
    value = to_bytes(it.value());
    return true;
  }
  std::lock_guard lock(impl_->tx->mu);
  rocksdb::Iterator& it = impl_->started();
  if (advance) it.Next();
  if (!it.Valid()) return false;
  key = to_bytes(it.key());
  value = to_bytes(it.value());
  // A writer's iterator reads the write batch, which another thread's put may change.
  if (!impl_->tx->reader) {
    key_buf.assign(key);
    value_buf.assign(value);
    key = key_buf;
    value = value_buf;
  }
  return true;
}

void IterBridge::status(RocksDbStatus& status) const {
  std::lock_guard lock(impl_->tx->mu);
  fill_status(impl_->started().status(), status);
}

}  // namespace drelm::bridge
