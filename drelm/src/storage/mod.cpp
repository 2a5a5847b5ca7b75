#include "storage/mod.hpp"

namespace drelm {

std::vector<std::optional<Bytes>> StorageTx::multi_get(std::span<const Bytes> keys,
                                                       bool for_update) {
  std::vector<std::optional<Bytes>> out;
  out.reserve(keys.size());
  for (const Bytes& key : keys) out.push_back(get(key, for_update));
  return out;
}

}  // namespace drelm
