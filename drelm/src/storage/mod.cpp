#include "storage/mod.hpp"

namespace drelm {

std::vector<std::optional<Bytes>> StorageTx::multi_get(std::span<const Bytes> keys,
                                                       bool for_update) {
  std::vector<std::optional<Bytes>> out;
  out.reserve(keys.size());
  for (const Bytes& key : keys) out.push_back(get(key, for_update));
  return out;
}

void StorageTx::range_visit(ByteView lower, ByteView upper, const KvVisitor& visit) {
  auto seq = range_scan(lower, upper);
  while (auto kv = seq->next()) {
    if (!visit(kv->first, kv->second)) return;
  }
}

}  // namespace drelm
