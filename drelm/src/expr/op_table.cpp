// The operator records and their lookup by script name and by stored name.
#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "expr/builtin_util.hpp"
#include "expr/op.hpp"

namespace drelm {

// Turns each entry of the operator list into one record definition: an entry with REC ADD and name
// add becomes OP_ADD{"OP_ADD", &builtin_add, ..., "add"}. `constinit` has the records ready before
// any dynamic initialization runs, so static initializers elsewhere may read them.
#define DRELM_DEFINE_OP(REC, name, arity, vararg) \
  constinit const Op OP_##REC{"OP_" #REC, &builtin_##name, arity, vararg, #name};
DRELM_FOR_EACH_OP(DRELM_DEFINE_OP)
#undef DRELM_DEFINE_OP

namespace {

#define DRELM_OP_ADDR(REC, name, arity, vararg) &OP_##REC,
// The stated size must follow the list: an extra entry fails to compile, while a missing one would
// leave a null pointer at the end.
constexpr std::array<const Op*, 138> kAllOps = {DRELM_FOR_EACH_OP(DRELM_OP_ADDR)};
#undef DRELM_OP_ADDR

#define DRELM_OP_SCRIPT(REC, name, arity, vararg) \
  std::pair<std::string_view, const Op*>{#name, &OP_##REC},
// Sorted once on first use; every script name except that of OP_REGEX.
const std::vector<std::pair<std::string_view, const Op*>>& script_table() {
  static const auto table = [] {
    std::vector<std::pair<std::string_view, const Op*>> t = {DRELM_FOR_EACH_OP(DRELM_OP_SCRIPT)};
    // Erased here so that the binary search can't find it; `find_script` hands it out only on
    // request.
    std::erase_if(t, [](const auto& p) { return p.second == &OP_REGEX; });
    // Pairs compare by name first, which is the order `lower_bound` relies on.
    std::sort(t.begin(), t.end());
    return t;
  }();
  return table;
}
#undef DRELM_OP_SCRIPT

const Op* find_script(std::string_view name, bool include_regex) {
  if (include_regex && name == "regex") return &OP_REGEX;
  const auto& t = script_table();
  const auto it = std::lower_bound(t.begin(), t.end(), name,
                                   [](const auto& p, std::string_view n) { return p.first < n; });
  // `lower_bound` yields the first name not less than the wanted one, so equality still has to be
  // tested.
  return it != t.end() && it->first == name ? it->second : nullptr;
}

}  // namespace

const Op* get_op(std::string_view script_name) { return find_script(script_name, false); }

const Op* op_from_stored_name(std::string_view stored) {
  if (!stored.starts_with("OP_")) return nullptr;
  // "OP_ADD" becomes "ADD", then "add", the key of the script table.
  std::string lower(stored.substr(3));
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return find_script(lower, true);
}

std::string op_not_found_message(std::string_view stored) {
  return "op not found in serialized data: " + std::string(stored);
}

std::span<const Op* const> all_ops() { return kAllOps; }

}  // namespace drelm
