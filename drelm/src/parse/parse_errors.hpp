// Parser diagnostics that the shared error catalogue (data/errors.hpp) does not hold.
#pragma once

#include <string>

#include "drelm/error.hpp"

namespace drelm {

// parser::hnsw_query_required "Field `{field}` is required for FTS search": a full-text search
// atom lacks `query` or `k`. One label on the search atom.
ErrorReport report_fts_required_missing(std::string field, SourceSpan span);

}  // namespace drelm
