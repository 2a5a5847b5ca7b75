/*
 * Builds a mutation's answer from the changes collected while it ran. The relation's metadata
 * gives the headers, and their count sets the width to which the collected rows are padded.
 */
#include "runtime/returning.hpp"

#include "runtime/catalogue.hpp"
#include "runtime/stored_rows.hpp"

namespace drelm {

NamedRows build_returning_rows(const ScriptTx& tx, const ChangeCollector& changes,
                               std::string_view relation, bool returning) {
  if (!returning) return NamedRows::status_ok();
  RelationHandle h = get_relation(tx, relation, false);
  NamedRows out;
  out.headers.push_back("_kind");
  for (std::string& n : column_name_texts(h.metadata)) out.headers.push_back(std::move(n));
  const std::size_t width = out.headers.size();
  auto it = changes.find(h.name);
  // A relation with no recorded change still answers with its full headers and no rows.
  if (it == changes.end()) return out;
  auto emit = [&](std::string_view word, const std::vector<Tuple>& rows) {
    for (const Tuple& row : rows) {
      Tuple r;
      r.reserve(std::max(width, row.size() + 1));
      r.push_back(DataValue::str(word));
      r.insert(r.end(), row.begin(), row.end());
      // Removal requests may hold key values only: with columns k and v, the row (3) becomes
      // (requested, 3, Null). Longer rows are kept whole, which is why the reserve takes the
      // larger size.
      if (r.size() < width) r.resize(width);
      out.rows.push_back(std::move(r));
    }
  };
  for (const ChangeRecord& rec : it->second) {
    const bool put = rec.kind == ChangeKind::Put;
    emit(put ? "inserted" : "requested", rec.new_rows);
    emit(put ? "replaced" : "deleted", rec.old_rows);
  }
  return out;
}

std::string strip_closing_parens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != ')') out.push_back(c);
  }
  return out;
}

}  // namespace drelm
