// The digest workers' diagnostic lines ("[digest] ..."), which go to standard error beside the
// logger's output.
#pragma once

#include <string_view>

namespace nusk::digest {

// Writes `line` and a line feed to standard error at once.
void print_digest_line(std::string_view line);

}  // namespace nusk::digest
