/*
 * Fallback versions of two StorageTx reads, built on the engine's own range_scan and get, for
 * engines that do not override them.
 */
#include "storage/mod.hpp"

namespace drelm {
namespace {

class ScanPerSeek final : public RangeReader {
 public:
  explicit ScanPerSeek(StorageTx& tx) : tx_(tx) {}
  void seek(ByteView lower, ByteView upper) override { scan_ = tx_.range_scan(lower, upper); }
  bool next(ByteView& key, ByteView& value) override {
    if (!scan_) return false;
    auto item = scan_->next();
    if (!item) {
      // With the scan dropped, further calls return false until the next seek, as they do before
      // the first one.
      scan_.reset();
      return false;
    }
    // The entry moves into the reader because key and value are views that must outlive this call.
    entry_ = std::move(*item);
    key = entry_.first;
    value = entry_.second;
    return true;
  }

 private:
  StorageTx& tx_;
  std::unique_ptr<KvSequence> scan_;
  KvPair entry_;
};

}  // namespace

// The bounds go unused, since each seek passes its own to range_scan.
std::unique_ptr<RangeReader> StorageTx::range_reader(ByteView, ByteView) {
  return std::make_unique<ScanPerSeek>(*this);
}

std::vector<std::optional<Bytes>> StorageTx::multi_get(std::span<const Bytes> keys,
                                                       bool for_update) {
  std::vector<std::optional<Bytes>> out;
  out.reserve(keys.size());
  // Results line up with keys by position; a repeated key is read again.
  for (const Bytes& key : keys) out.push_back(get(key, for_update));
  return out;
}

}  // namespace drelm
