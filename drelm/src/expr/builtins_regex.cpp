// The regular-expression built-ins and the hidden OP_REGEX that compiles their patterns.
#include "expr/builtin_util.hpp"
#include "expr/regex_ops.hpp"

namespace drelm {

// A value that is already a compiled regex is returned as it is, so applying this operator to its
// own result changes nothing. Any other value that isn't a string is refused.
DataValue builtin_regex(Args args) {
  const DataValue& p = args[0];
  if (p.is_regex()) return p;
  if (!p.is_str()) fail("'regex' requires strings");
  std::string error;
  auto compiled = DataValue::compile_regex(p.get_str(), &error);
  // The engine's own reason is appended to a fixed prefix, so a caller can recognise the failure
  // by how it starts.
  if (!compiled) fail("The string cannot be interpreted as regex: " + error);
  return std::move(*compiled);
}

namespace {

// The pattern must already be a compiled regex here, so a plain string in args[1] fails:
// builtin_regex has to run on it first. args[2] is read only when with_replacement is set, because
// the matching and extracting operators take two arguments.
void check(Args args, const char* message, bool with_replacement) {
  if (!args[0].is_str() || !args[1].is_regex() || (with_replacement && !args[2].is_str())) {
    fail(message);
  }
}

}  // namespace

DataValue builtin_regex_matches(Args args) {
  check(args, "'regex_matches' requires strings", false);
  return DataValue::boolean(regex_ops::matches(args[1].get_regex(), args[0].get_str()));
}

DataValue builtin_regex_replace(Args args) {
  check(args, "'regex_replace' requires strings", true);
  return DataValue::str(
      regex_ops::replace(args[1].get_regex(), args[0].get_str(), args[2].get_str(), false));
}

DataValue builtin_regex_replace_all(Args args) {
  check(args, "'regex_replace' requires strings", true);
  return DataValue::str(
      regex_ops::replace(args[1].get_regex(), args[0].get_str(), args[2].get_str(), true));
}

DataValue builtin_regex_extract(Args args) {
  check(args, "'regex_extract' requires strings", false);
  std::vector<DataValue> out;
  for (std::string_view m : regex_ops::find_all(args[1].get_regex(), args[0].get_str())) {
    out.push_back(DataValue::str(m));
  }
  return DataValue::list(std::move(out));
}

DataValue builtin_regex_extract_first(Args args) {
  check(args, "'regex_extract_first' requires strings", false);
  const auto m = regex_ops::find_first(args[1].get_regex(), args[0].get_str());
  // No match gives null rather than an empty string, so it can be told apart from a pattern that
  // matched empty text.
  return m ? DataValue::str(*m) : DataValue();
}

}  // namespace drelm
