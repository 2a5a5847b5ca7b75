// The catalogue's stored records: relation handles, column metadata, index manifests and
// stored expressions. The first byte picks the reader so that one corpus serves all.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "catalog/column_msgpack.hpp"
#include "catalog/expr_msgpack.hpp"
#include "catalog/index_manifest.hpp"
#include "catalog/relation_handle.hpp"
#include "data/msgpack.hpp"
#include "drelm/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  drelm::MsgpackReader reader(bytes);
  try {
    switch (data[0] % 7) {
      case 0:
        (void)drelm::decode_relation_handle(bytes);
        break;
      case 1:
        (void)drelm::stored_relation_metadata_from_msgpack(reader);
        break;
      case 2:
        (void)drelm::hnsw_index_manifest_from_msgpack(reader);
        break;
      case 3:
        (void)drelm::fts_index_manifest_from_msgpack(reader);
        break;
      case 4:
        (void)drelm::minhash_lsh_index_manifest_from_msgpack(reader);
        break;
      case 5:
        (void)drelm::expr_from_msgpack(reader);
        break;
      case 6:
        (void)drelm::tokenizer_config_from_msgpack(reader);
        break;
    }
  } catch (const drelm::ErrorReport&) {
  }
  return 0;
}
