/*
 * Keeps the process-wide endpoints in a function-local static: one function lends it by const
 * reference, another overwrites it in place without a lock.
 */
#include "http/endpoints.hpp"

#include <utility>

namespace nusk::http {

Endpoints Endpoints::all_at(const std::string& base) {
  return Endpoints{base, base, base, base, base, base + "/api/v1/update"};
}

namespace {

Endpoints& process_endpoints() {
  static Endpoints endpoints;
  return endpoints;
}

}  // namespace

const Endpoints& default_endpoints() { return process_endpoints(); }

void set_default_endpoints(Endpoints endpoints) { process_endpoints() = std::move(endpoints); }

}  // namespace nusk::http
