// The digest's and the projects' commands: the digest cards and the actions on them, the
// written digest, the automatic pass, project suggestions and the project curator, and the
// idle summarizer's status and resumption.
#pragma once

#include "state/command.hpp"

namespace nusk {

const CommandTable& digest_commands();

}  // namespace nusk
