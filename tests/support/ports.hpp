#pragma once

#include <cstdint>

namespace nusk::testing {

// A loopback port that nothing listens on at the moment of asking (0 when none can be had).
std::uint16_t free_loopback_port();

}  // namespace nusk::testing
