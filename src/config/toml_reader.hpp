// Reading config.toml into an `AppConfig`.
//
// The text is parsed by toml++; the record is then read from the top-level table key by key,
// in the order the keys first stand in the text, matched byte for byte against the 24 field
// names (keys that name no field are passed over unexamined). Kinds are never converted into
// one another, and a TOML datetime is never a text. The first failure ends the reading and no
// part of the record is returned. Reading keeps no state and is safe on any thread.
#pragma once

#include <expected>
#include <string_view>

#include "config/app_config.hpp"
#include "config/toml_error.hpp"

namespace nusk {

std::expected<AppConfig, TomlReadError> app_config_from_toml(std::string_view text);

}  // namespace nusk
