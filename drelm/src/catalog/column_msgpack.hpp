#pragma once
// Stored forms of column types and column definitions (the `metadata` of a relation handle).
//
// `ColType` variants without content are written as their names ("Int"); List and Vec as a
// one-entry map from the name to the record {eltype, len}; Tuple as a one-entry map from "Tuple"
// to the array of element types. `NullableColType` {coltype, nullable}, `ColumnDef`
// {name, typing, default_gen} and `StoredRelationMetadata` {keys, non_keys} are records in the
// form of the write; an absent `default_gen` or List `len` is written as nil, never left out.
// Readers follow record_codec.hpp; the writers add nothing of their own to fail with, except
// what a default expression's writer refuses.
#include "data/msgpack.hpp"
#include "data/relation.hpp"

namespace drelm {

void vec_element_type_to_msgpack(VecElementType t, MsgpackWriter& w);
VecElementType vec_element_type_from_msgpack(MsgpackReader& r);

void col_type_to_msgpack(const ColType& t, MsgpackWriter& w);
ColType col_type_from_msgpack(MsgpackReader& r);

void nullable_col_type_to_msgpack(const NullableColType& t, MsgpackWriter& w);
NullableColType nullable_col_type_from_msgpack(MsgpackReader& r);

void column_def_to_msgpack(const ColumnDef& c, MsgpackWriter& w);
ColumnDef column_def_from_msgpack(MsgpackReader& r);

void stored_relation_metadata_to_msgpack(const StoredRelationMetadata& m, MsgpackWriter& w);
StoredRelationMetadata stored_relation_metadata_from_msgpack(MsgpackReader& r);

// Equality of column definitions and metadata: names, types and default expressions (spans of
// the expressions ignored).
bool same_column_def(const ColumnDef& a, const ColumnDef& b);
bool same_metadata(const StoredRelationMetadata& a, const StoredRelationMetadata& b);

}  // namespace drelm
