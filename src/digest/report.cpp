/*
 * Prints one diagnostic line to standard error; the precision argument stops at the view's length,
 * since a view needs no terminating zero.
 */
#include "digest/report.hpp"

#include <cstdio>

namespace nusk::digest {

void print_digest_line(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

}  // namespace nusk::digest
