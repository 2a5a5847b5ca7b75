/*
 * Gathers the built-in rules into one registry and holds the helpers the file readers share. A
 * reader first turns its URL into a path with `local_path_of` and then loads the file whole with
 * `read_local_file`. The registry is built on first use and afterwards handed out by const
 * reference.
 */
#include <fstream>
#include <sstream>

#include "data/errors.hpp"
#include "fixed_rule/fixed_rules.hpp"
#include "fixed_rule/reader_support.hpp"

namespace drelm {

const FixedRuleRegistry& default_fixed_rules() {
  static const FixedRuleRegistry registry = [] {
    FixedRuleRegistry r;
    r.emplace("ReorderSort", reorder_sort_rule());
    r.emplace("JsonReader", json_reader_rule());
    r.emplace("CsvReader", csv_reader_rule());
    r.emplace("Constant", constant_fixed_rule());
    return r;
  }();
  return registry;
}

std::string requests_disabled_text() {
  return "the feature `requests` is not enabled for the build";
}

std::string local_path_of(std::string_view url) {
  if (url.size() < 7 || !url.starts_with("file://")) throw adhoc_error(requests_disabled_text());
  return std::string(url.substr(7));
}

std::string read_local_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw adhoc_error("cannot open file '" + path + "'");
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) throw adhoc_error("cannot read file '" + path + "'");
  return std::move(buf).str();
}

std::optional<bool> bool_in_map(const FixedRuleOptions& options, std::string_view name,
                                std::string_view rule, SourceSpan span) {
  auto it = options.find(name);
  if (it == options.end()) return std::nullopt;
  // Nothing is evaluated here, so the option must already be a constant; an expression that would
  // yield a boolean is refused.
  if (!it->second.is_const() || !it->second.as_const().val.is_bool())
    throw report_cannot_determine_arity(
        std::string(rule), "invalid option '" + std::string(name) + "' given, expect a boolean",
        span);
  return it->second.as_const().val.get_bool();
}

}  // namespace drelm
