// Tests on symbol names (contract in symbol_checks.hpp).
#include "data/symbol_checks.hpp"

#include "data/errors.hpp"

namespace drelm {

bool symbol_is_temp_name(const Symbol& s) {
  const std::string_view name = s.view();
  // The empty test comes first because front() on an empty view is undefined.
  return !name.empty() && name.front() == '_';
}

void symbol_check_valid_field(const Symbol& s) {
  const std::string_view name = s.view();
  // Either parenthesis alone is enough, so "f(" is refused as well as "count(x)".
  if (name.find_first_of("()") != std::string_view::npos) {
    throw report_symbol_invalid_as_field(std::string(name), s.span());
  }
}

}  // namespace drelm
