#include "http/endpoints.hpp"

namespace nusk::http {

Endpoints Endpoints::all_at(const std::string& base) {
  return Endpoints{base, base, base, base, base};
}

const Endpoints& default_endpoints() {
  static const Endpoints endpoints;
  return endpoints;
}

}  // namespace nusk::http
