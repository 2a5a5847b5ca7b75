/*
 * Walks an imperative statement tree and gathers relation names into the caller's set. One visitor
 * recurses through branches and loop bodies and hands the leaves to two helpers: one reads the
 * output option of a braced query, the other the variant of a system operation. Names are only
 * added, so one set can be passed over several statements and a name met twice stays single.
 */
#include "syntax/imperative_program.hpp"

#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace drelm {

using Stmt = ImperativeStmt;

namespace {

// Looks at the query's own output option only. The clause's `store_as` is not read; it names a
// temporary relation.
void add_query_output(const ImperativeClause& c, std::set<std::string>& names) {
  const auto& store = c.program.options.store;
  if (!store) return;
  std::string_view name = store->spec.name.view();
  if (!name.starts_with('_')) names.emplace(name);
}

void add_sys_op(const SysOp& op, std::set<std::string>& names) {
  // `base` tells whether the relation counts as well as its index: for "r" and "i", true adds "r"
  // and "r:i", false only "r:i".
  auto index_pair = [&](std::string_view rel, std::string_view idx, bool base) {
    if (base) names.emplace(rel);
    names.insert(std::string(rel) + ":" + std::string(idx));
  };
  // An operation without a branch here adds nothing and still compiles, so a new operation that
  // writes relations needs its own branch.
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, SysOp::RemoveRelations>) {
          for (const Symbol& s : o.relations) names.emplace(s.view());
        } else if constexpr (std::is_same_v<T, SysOp::RenameRelations>) {
          for (const auto& [from, to] : o.pairs) {
            names.emplace(from.view());
            names.emplace(to.view());
          }
        } else if constexpr (std::is_same_v<T, SysOp::CreateIndex>) {
          index_pair(o.relation.view(), o.index.view(), true);
        } else if constexpr (std::is_same_v<T, SysOp::CreateHnswIndex> ||
                             std::is_same_v<T, SysOp::CreateFtsIndex> ||
                             std::is_same_v<T, SysOp::CreateLshIndex>) {
          index_pair(o.config.base_relation, o.config.index_name, true);
        } else if constexpr (std::is_same_v<T, SysOp::DropIndex>) {
          index_pair(o.relation.view(), o.index.view(), false);
        }
      },
      op.node);
}

}  // namespace

void collect_write_relation_names(const ImperativeStmt& stmt, std::set<std::string>& names) {
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Stmt::Query> || std::is_same_v<T, Stmt::IgnoreErrorQuery>) {
          add_query_output(s.clause, names);
        } else if constexpr (std::is_same_v<T, Stmt::Return>) {
          for (const ImperativeReturnItem& item : s.returns) {
            if (const auto* c = std::get_if<ImperativeClause>(&item.node))
              add_query_output(*c, names);
          }
        } else if constexpr (std::is_same_v<T, Stmt::If>) {
          // The other alternative is the name of a temporary relation, which adds nothing.
          if (const auto* c = std::get_if<ImperativeClause>(&s.condition.node)) {
            add_query_output(*c, names);
          }
          // Both branches count, since which one runs is not known before the condition is
          // evaluated.
          for (const Stmt& b : s.then_branch) collect_write_relation_names(b, names);
          for (const Stmt& b : s.else_branch) collect_write_relation_names(b, names);
        } else if constexpr (std::is_same_v<T, Stmt::Loop>) {
          for (const Stmt& b : s.body) collect_write_relation_names(b, names);
        } else if constexpr (std::is_same_v<T, Stmt::SysOpStmt>) {
          add_sys_op(s.op.sys_op, names);
        }
      },
      stmt.node);
}

}  // namespace drelm
