// Turns a toml++ parse failure into a reading error. A key or table defined twice is reported
// as "duplicate key `k` in document root" or "duplicate key `k` in table `a.b`", marked at the
// offending key on its line; every other failure keeps toml++'s own description and place.
#pragma once

#include <string_view>

#include <toml++/toml.h>

#include "config/toml_error.hpp"

namespace nusk {

TomlReadError parse_failure(const toml::parse_error& error, std::string_view text);

}  // namespace nusk
