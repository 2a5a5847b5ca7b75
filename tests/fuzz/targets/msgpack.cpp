// Stored values: one MessagePack value, a row of values, and a stored row's value bytes.
// A refusal is an ErrorReport; anything else escaping is a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "data/msgpack.hpp"
#include "data/value_msgpack.hpp"
#include "drelm/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    drelm::MsgpackReader reader(bytes);
    (void)drelm::data_value_from_msgpack(reader);
  } catch (const drelm::ErrorReport&) {
  }
  try {
    drelm::MsgpackReader reader(bytes);
    (void)drelm::values_from_msgpack(reader);
  } catch (const drelm::ErrorReport&) {
  }
  try {
    drelm::Tuple tuple;
    drelm::decode_value_into_tuple(tuple, bytes);
  } catch (const drelm::ErrorReport&) {
  }
  return 0;
}
