/*
 * Returns the library version as a literal that stays valid throughout.
 */
#include "drelm/version.hpp"

namespace drelm {

const char* version() { return "0.1.0"; }

}  // namespace drelm
