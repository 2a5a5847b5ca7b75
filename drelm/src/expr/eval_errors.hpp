// Shorthands for the catalogued diagnostics that expression evaluation raises.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "data/errors.hpp"

namespace drelm {

// eval::throw "Evaluation of expression failed", help: the built-in's message.
inline ErrorReport report_eval_raised(SourceSpan span, std::string cause) {
  return report_eval_raised_error(span, std::move(cause));
}
// eval::predicate_not_bool "Found value {} where a boolean value is expected".
inline ErrorReport report_predicate_type(const DataValue& value, SourceSpan span) {
  return report_predicate_type_error(span, value);
}
inline ErrorReport report_tuple_too_short(std::string_view var, std::size_t index,
                                          std::size_t length, SourceSpan span) {
  return report_tuple_too_short_error(std::string(var), index, length, span);
}
inline ErrorReport report_unbound(std::string_view var, SourceSpan span) {
  return report_unbound_variable_error(std::string(var), span);
}
inline ErrorReport report_no_implementation(std::string_view name, SourceSpan span) {
  return report_no_implementation_error(span, std::string(name));
}
inline ErrorReport report_bad_binding(std::string_view var, SourceSpan span) {
  return report_bad_binding_error(std::string(var), span);
}

}  // namespace drelm
