// Random UUIDs (version 4) in their canonical lower-case text form
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", from the system's secure random source.
#pragma once

#include <string>
#include <string_view>

namespace nusk {

// A new random UUID v4 text (36 characters). Thread-safe.
std::string uuid_v4();

// True when `text` is a UUID in the 8-4-4-4-12 hexadecimal form (either case, any version).
bool is_uuid_text(std::string_view text);

}  // namespace nusk
