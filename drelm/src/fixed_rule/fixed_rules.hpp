// The built-in fixed rules: "ReorderSort", "CsvReader", "JsonReader" and "Constant".
//
// Contract: the rules are stateless and shared by every application and database. The readers
// read only "file://" paths of the local file system; any other source is refused with the
// text of `requests_disabled_text`. Every rule looks at the query's cancel flag while it loops.
#pragma once

#include <memory>
#include <string>

#include "syntax/program.hpp"

namespace drelm {

// The four rules by name; built once per process.
const FixedRuleRegistry& default_fixed_rules();

std::shared_ptr<const FixedRule> reorder_sort_rule();
std::shared_ptr<const FixedRule> csv_reader_rule();
std::shared_ptr<const FixedRule> json_reader_rule();

// "the feature `requests` is not enabled for the build"
std::string requests_disabled_text();

}  // namespace drelm
