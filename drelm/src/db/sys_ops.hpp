// The system operations ("::relations", "::remove", "::index create", ...): listings of the
// catalogue and of running queries, catalogue changes, index creation and removal, kill,
// compaction and explain. They run inside the caller's transaction; the caller holds the
// relation locks they need (see sys_op_locks) from before the transaction until after its commit.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "db/query_exec.hpp"
#include "syntax/sys_op.hpp"

namespace drelm {

// A relation lock a script needs: its name and whether it is taken exclusively.
struct LockNeed {
  std::string name;
  bool exclusive = false;
};

// The relation locks of one system operation: shared for every relation removed or renamed,
// exclusive for the base of an index creation or removal (its index relation shared).
void sys_op_locks(const SysOp& op, std::vector<LockNeed>& out);

// The answer of an operation on the running-query registry or the fixed rules ("::running",
// "::kill", "::fixed_rules"), which reads no relation and needs neither lock nor transaction;
// nothing for any other operation. Never waits on a script.
std::optional<NamedRows> run_registry_op(Database& db, const SysOp& op);

// Runs `op`; `read_only` refuses the operations that change the store. Throws ErrorReport.
NamedRows run_sys_op(RunState& run, const SysOp& op, bool read_only);

// The index listing of "::indices": every index of the relation with its parameters.
NamedRows list_indices(const ScriptTx& tx, std::string_view relation);

}  // namespace drelm
