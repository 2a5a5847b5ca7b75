#pragma once

namespace drelm {

// The engine's version text, "major.minor.patch".
const char* version();

}  // namespace drelm
