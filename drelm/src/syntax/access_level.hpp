// The access level of a stored relation, as scripts set it ("::access_level") and the catalogue
// stores it (catalog/relation_handle.hpp has its text forms and the checks).
#pragma once

#include <cstdint>

namespace drelm {

// Ordered: a check names the least level its operation needs and refuses a lower one.
enum class AccessLevel : std::uint8_t { Hidden = 0, ReadOnly = 1, Protected = 2, Normal = 3 };

}  // namespace drelm
