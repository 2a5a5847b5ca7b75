#pragma once
// The result of a script: column headers, rows, and optionally a further result chained after
// it (a script of several statements answers each in turn).
#include <memory>
#include <string>
#include <vector>

#include "drelm/value.hpp"

namespace drelm {

struct NamedRows {
  std::vector<std::string> headers;
  std::vector<Tuple> rows;
  std::shared_ptr<NamedRows> next;  // null when there is none

  // The one-row result {"status": "OK"} of an operation that answers no rows.
  static NamedRows status_ok() {
    // Built in place: brace lists would copy each part once more.
    NamedRows out;
    out.headers.emplace_back("status");
    out.rows.emplace_back().push_back(DataValue::str("OK"));
    return out;
  }
};

}  // namespace drelm
