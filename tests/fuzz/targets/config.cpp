// config.toml: the settings reader and, on failure, the rendering of its located error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/toml_error.hpp"
#include "config/toml_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = nusk::app_config_from_toml(text);
  if (!config) (void)nusk::render_toml_error(config.error(), text);
  return 0;
}
