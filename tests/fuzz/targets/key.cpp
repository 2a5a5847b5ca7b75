// Stored keys: the order-preserving key decoder and the time-travel seek step, as a scan of a
// corrupt database would meet them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "data/memcmp.hpp"
#include "drelm/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    (void)drelm::decode_tuple_key(bytes);
  } catch (const drelm::ErrorReport&) {
  }
  try {
    (void)drelm::key_relation_id(bytes);
  } catch (const drelm::ErrorReport&) {
  }
  try {
    std::string_view rest = bytes;
    while (!rest.empty()) (void)drelm::decode_value_key(rest);
  } catch (const drelm::ErrorReport&) {
  }
  return 0;
}
