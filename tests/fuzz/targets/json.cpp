// JSON text: the free-form reader and a record read through it (the ingest payload, the
// largest record that arrives from outside).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/parse.hpp"
#include "records/ingest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)nusk::json::parse(text);
  (void)nusk::read_ingest_payload(text);
  return 0;
}
