// What a mutation answers: "OK", or with ":returning" every row it touched, marked by kind.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "drelm/named_rows.hpp"
#include "runtime/script_tx.hpp"

namespace drelm {

enum class ChangeKind : std::uint8_t { Put = 0, Rm = 1 };

// One store option's changes of one relation: for Put the rows written ("inserted") and the
// rows they replaced ("replaced"); for Rm the rows asked for ("requested") and the rows that
// were there ("deleted").
struct ChangeRecord {
  ChangeKind kind = ChangeKind::Put;
  std::vector<Tuple> new_rows;
  std::vector<Tuple> old_rows;
};

// Per relation name, its change records in the order made.
using ChangeCollector = std::map<std::string, std::vector<ChangeRecord>, std::less<>>;

// Without `returning`: headers ["status"], one row ["OK"]. With it: headers "_kind", the key
// then the non-key column names, and each record's rows (new rows first, then old rows), each
// led by its kind word and padded with Null to one value per column. Only the look-up of the
// relation (not for update) can fail.
NamedRows build_returning_rows(const ScriptTx& tx, const ChangeCollector& changes,
                               std::string_view relation, bool returning);

// The text with every ")" removed.
std::string strip_closing_parens(std::string_view text);

}  // namespace drelm
