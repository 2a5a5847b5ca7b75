// System operations ("::" scripts) and the options of index creation.
//
// Contract: `parse_sys_op` returns the whole operation or throws the first ErrorReport; the
// errors of the expression, query and option readers pass through unchanged. It only reads the
// parameter map and the registry.
#pragma once

#include <span>

#include "parse/peg_tree.hpp"
#include "syntax/program.hpp"
#include "syntax/sys_op.hpp"

namespace drelm {

// `items`: the children of a sys_script or sys_script_inner node; only the first is read.
SysOp parse_sys_op(std::span<const parse::ParseNode> items, const ParamMap& params,
                   const FixedRuleRegistry& fixed_rules, ValidityTs now);

// The readers of an `index_create_adv` node, one per index kind.
HnswIndexConfig parse_hnsw_index(parse::ParseNode node, const ParamMap& params);
FtsIndexConfig parse_fts_index(parse::ParseNode node, const ParamMap& params);
MinHashLshIndexConfig parse_lsh_index(parse::ParseNode node, const ParamMap& params);

}  // namespace drelm
