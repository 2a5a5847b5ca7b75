// "::explain": a compiled program as a table, one row per plan step. Reads no storage, takes no
// lock and cannot fail.
#pragma once

#include "drelm/named_rows.hpp"
#include "query/forms.hpp"

namespace drelm {

NamedRows explain_compiled(const CompiledProgram& strata);

}  // namespace drelm
