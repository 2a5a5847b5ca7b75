// Test helpers: the harness of state/testing.hpp with its calls going through the dispatcher,
// so that every area's rows answer as in the program.
#pragma once

#include "lib/commands.hpp"
#include "state/testing.hpp"

namespace nusk::lib::testing {

using nusk::testing::Answer;
using nusk::testing::FakeBackend;

struct Harness : nusk::testing::Harness {
  explicit Harness(bool with_states = true) : nusk::testing::Harness(invoke_handler, with_states) {}
};

}  // namespace nusk::lib::testing
