/*
 * Builds the report for a required search field that is absent, naming `field` in the message and
 * the debug text and labelling `span`.
 */
#include "parse/parse_errors.hpp"

#include "data/errors.hpp"

namespace drelm {

ErrorReport report_fts_required_missing(std::string field, SourceSpan span) {
  KindParts k;
  k.name = "FtsRequiredMissing";
  k.code = "parser::hnsw_query_required";
  k.message = "Field `" + field + "` is required for FTS search";
  k.spans.push_back(span);
  k.debug = debug_tuple("FtsRequiredMissing", {debug_field(field), debug_field(span)});
  return make_kind_report(std::move(k));
}

}  // namespace drelm
