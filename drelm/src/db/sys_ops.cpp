/*
 * Carries out the system operations of a script, the commands written with "::", and returns each
 * answer as a table of named rows. sys_op_locks works from the parsed operation alone and names
 * the relation locks it needs. run_registry_op answers the kinds that need only the Database and
 * no transaction. run_sys_op dispatches every kind, working mostly through the transaction in
 * RunState and passing the registry kinds on to run_registry_op. Operations that change something
 * test read_only before they write, and removals first take relations or indices out of the
 * catalogue and then delete the key ranges this leaves behind.
 */
#include "db/sys_ops.hpp"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "catalog/index_manifest.hpp"
#include "data/json.hpp"
#include "data/memcmp.hpp"
#include "data/relation.hpp"
#include "db/explain.hpp"
#include "query/compiler.hpp"
#include "query/eval.hpp"
#include "runtime/index_build.hpp"
#include "runtime/plain_index.hpp"
#include "runtime/relation_settings.hpp"
#include "runtime/search_index_create.hpp"

namespace drelm {

namespace {

// Wraps one word as a table of one column and one row, so that "KILLING" comes out as headers
// ["status"] and rows [["KILLING"]].
NamedRows status(std::string text) {
  return NamedRows{{"status"}, {{DataValue::str(std::move(text))}}, nullptr};
}

// Throws in read-only mode and otherwise does nothing. Callers put it first in their branch, so a
// refused operation has touched neither the catalogue nor the storage.
void refuse_read_only(bool read_only, const char* message) {
  if (read_only) throw adhoc_error(message);
}

// The engine's integers are signed, so sizes and ids pass through a cast that keeps values up to
// 2^63 - 1 as they are.
DataValue int_value(std::uint64_t n) { return DataValue::from_int(static_cast<std::int64_t>(n)); }

// Shortest decimal that reads back as `seconds`, with at least one digit after the point.
std::string seconds_text(double seconds) {
  std::string text = fmt::format("{}", seconds);
  // fmt prints a whole double without a point, so 12.0 arrives as "12" and leaves as "12.0". Text
  // with a point or an exponent, such as "0.5" or "1e+20", stays as it is, and the letters n and i
  // keep "inf" and "nan" from gaining a suffix.
  if (text.find_first_of(".eEni") == std::string::npos) text += ".0";
  return text;
}

// Reads the catalogue rows straight from storage and decodes a handle from each, so index
// relations are listed beside the ordinary ones. A relation {k: Int => t: String} shows arity 2,
// one key and one non-key.
NamedRows list_relations(ScriptTx& tx) {
  // Catalogue rows are keyed by a tuple of one string under the prefix 0. The upper bound is the
  // highest Unicode code point, so the names being listed sort below it.
  const Bytes lower = encode_tuple_key(0, std::vector<DataValue>{DataValue::str("")});
  const Bytes upper = encode_tuple_key(0, std::vector<DataValue>{DataValue::str("\U0010FFFF")});
  NamedRows out;
  out.headers = {"name",       "arity",          "access_level",  "n_keys",
                 "n_non_keys", "n_put_triggers", "n_rm_triggers", "n_replace_triggers",
                 "description"};
  // The scan below goes round get_relation, so this flag is what tells the transaction that the
  // whole catalogue was read and not just one named relation.
  tx.catalogue_read_all = true;
  auto scan = tx.storage().range_scan(lower, upper);
  while (auto kv = scan->next()) {
    // Treats the upper bound as exclusive, whatever the scan itself yields at its end.
    if (!(kv->first < upper)) break;
    const RelationHandle h = decode_relation_handle(kv->second);
    const std::size_t keys = h.metadata.keys.size(), non_keys = h.metadata.non_keys.size();
    // A colon marks an index relation, whose name is built as base:index. Such a row shows "index"
    // in place of its access level.
    const bool index = h.name.find(':') != std::string::npos;
    out.rows.push_back(
        {DataValue::str(h.name), int_value(keys + non_keys),
         DataValue::str(index ? "index" : std::string(access_level_text(h.access_level))),
         int_value(keys), int_value(non_keys), int_value(h.put_triggers.size()),
         int_value(h.rm_triggers.size()), int_value(h.replace_triggers.size()),
         DataValue::str(h.description)});
  }
  return out;
}

NamedRows list_columns(const ScriptTx& tx, std::string_view name) {
  const RelationHandle h = get_relation(tx, name, false);
  NamedRows out;
  out.headers = {"column", "is_key", "index", "type", "has_default"};
  // One counter runs through both loops below, so non-key columns continue where the keys stop:
  // for {k => v}, k gets 0 and v gets 1. Swapping the loops would change the reported positions.
  std::uint64_t index = 0;
  auto add = [&](const ColumnDef& c, bool key) {
    out.rows.push_back({DataValue::str(c.name), DataValue::boolean(key), int_value(index++),
                        DataValue::str(fmt_col_type(c.typing)),
                        DataValue::boolean(c.default_gen != nullptr)});
  };
  for (const auto& c : h.metadata.keys) add(c, true);
  for (const auto& c : h.metadata.non_keys) add(c, false);
  return out;
}

// Gives one row per trigger script. The idx column starts again at 0 for each of the three types,
// so a row is identified by type and idx together; a relation without triggers yields the headers
// and no rows.
NamedRows show_triggers(const ScriptTx& tx, std::string_view name) {
  const RelationHandle h = get_relation(tx, name, false);
  NamedRows out;
  out.headers = {"type", "idx", "trigger"};
  auto add = [&](const char* type, const std::vector<std::string>& scripts) {
    for (std::size_t i = 0; i < scripts.size(); ++i) {
      out.rows.push_back({DataValue::str(type), int_value(i), DataValue::str(scripts[i])});
    }
  };
  add("put", h.put_triggers);
  add("rm", h.rm_triggers);
  add("replace", h.replace_triggers);
  return out;
}

// Works on the persisted store only, so callers must not pass ranges that belong to temporary
// relations. An empty list deletes nothing.
void delete_ranges(ScriptTx& tx, const std::vector<KeyRange>& ranges) {
  for (const auto& [lower, upper] : ranges) tx.storage().del_range_from_persisted(lower, upper);
}

}  // namespace

// Appends to out without clearing it and without looking anything up, so the names need not exist
// yet. Kinds that have no branch here add no lock, and a name given twice is added twice.
void sys_op_locks(const SysOp& op, std::vector<LockNeed>& out) {
  std::visit(
      [&](const auto& node) {
        using T = std::decay_t<decltype(node)>;
        // Adds a need for the base relation and one for the index's own relation. "::index create
        // b:i {k}" gives {"b", true} and {"b:i", false}: only the base is held exclusively.
        auto index_pair = [&](std::string_view base, std::string_view index, bool exclusive) {
          out.push_back({std::string(base), exclusive});
          out.push_back({std::string(base) + ":" + std::string(index), false});
        };
        if constexpr (std::is_same_v<T, SysOp::RemoveRelations>) {
          for (const auto& r : node.relations) out.push_back({std::string(r.view()), false});
        } else if constexpr (std::is_same_v<T, SysOp::RenameRelations>) {
          // A rename needs both names, the one given up and the one taken.
          for (const auto& [from, to] : node.pairs) {
            out.push_back({std::string(from.view()), false});
            out.push_back({std::string(to.view()), false});
          }
        } else if constexpr (std::is_same_v<T, SysOp::CreateIndex>) {
          index_pair(node.relation.view(), node.index.view(), true);
        } else if constexpr (std::is_same_v<T, SysOp::CreateHnswIndex> ||
                             std::is_same_v<T, SysOp::CreateFtsIndex> ||
                             std::is_same_v<T, SysOp::CreateLshIndex>) {
          index_pair(node.config.base_relation, node.config.index_name, true);
        } else if constexpr (std::is_same_v<T, SysOp::DropIndex>) {
          // Exclusive as for a creation: the drop deletes rows that writers beside it would keep
          // up.
          index_pair(node.relation.view(), node.index.view(), true);
        }
      },
      op.node);
}

// Lists the indices of one relation in a fixed order of kinds: normal, hnsw, fts, lsh. Each kind
// has its own settings, so these go into a single config value built as JSON and then converted.
NamedRows list_indices(const ScriptTx& tx, std::string_view relation) {
  const RelationHandle h = get_relation(tx, relation, false);
  NamedRows out;
  out.headers = {"name", "type", "relations", "config"};
  // JSON has no way to write infinity or NaN, so such a value becomes null while 0.5 stays 0.5.
  auto number = [](double x) { return std::isfinite(x) ? nlohmann::json(x) : nlohmann::json(); };
  auto tokenizers = [](const std::vector<TokenizerConfig>& list) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& t : list) array.push_back(tokenizer_config_to_json(t));
    return array;
  };
  auto row = [&](const std::string& name, const char* type, std::vector<std::string> relations,
                 nlohmann::json config) {
    std::vector<DataValue> names;
    for (auto& r : relations) names.push_back(DataValue::str(std::move(r)));
    out.rows.push_back({DataValue::str(name), DataValue::str(type), DataValue::list(names),
                        data_value_from_json(config)});
  };
  for (const auto& [name, e] : h.indices) {
    row(name, "normal", {e.relation->name}, nlohmann::json{{"indices", e.mapping}});
  }
  for (const auto& [name, e] : h.hnsw_indices) {
    const auto& m = e.manifest;
    row(name, "hnsw", {e.relation->name},
        nlohmann::json{{"vec_dim", m.vec_dim},
                       {"dtype", m.dtype == VecElementType::F64 ? "F64" : "F32"},
                       {"vec_fields", m.vec_fields},
                       {"distance", std::string(hnsw_distance_name(m.distance))},
                       {"ef_construction", m.ef_construction},
                       {"m_neighbours", m.m_neighbours},
                       {"m_max", m.m_max},
                       {"m_max0", m.m_max0},
                       {"level_multiplier", number(m.level_multiplier)},
                       {"extend_candidates", m.extend_candidates},
                       {"keep_pruned_connections", m.keep_pruned_connections}});
  }
  for (const auto& [name, e] : h.fts_indices) {
    const auto& m = e.manifest;
    row(name, "fts", {e.relation->name},
        nlohmann::json{{"extractor", m.extractor},
                       {"tokenizer", tokenizer_config_to_json(m.tokenizer)},
                       {"tokenizer_filters", tokenizers(m.filters)}});
  }
  for (const auto& [name, e] : h.lsh_indices) {
    const auto& m = e.manifest;
    // This kind keeps two relations, the index and its inverse, which is why the relations column
    // holds a list even where the other kinds put a single name in it.
    row(name, "lsh", {e.relation->name, e.inverse->name},
        nlohmann::json{{"extractor", m.extractor},
                       {"tokenizer", tokenizer_config_to_json(m.tokenizer)},
                       {"tokenizer_filters", tokenizers(m.filters)},
                       {"n_gram", m.n_gram},
                       {"num_perm", m.num_perm},
                       {"n_bands", m.n_bands},
                       {"n_rows_in_band", m.n_rows_in_band},
                       {"threshold", number(m.threshold)}});
  }
  return out;
}

// Returns nullopt for an operation of any other kind, which lets a caller try it without having a
// transaction. What it reports is the Database's state at the time of the call.
std::optional<NamedRows> run_registry_op(Database& db, const SysOp& op) {
  if (std::holds_alternative<SysOp::ListRunning>(op.node)) {
    NamedRows out;
    out.headers = {"id", "started_at"};
    for (const auto& [id, query] : db.running()) {
      out.rows.push_back({int_value(id), DataValue::str(seconds_text(query.started_at))});
    }
    return out;
  }
  if (std::holds_alternative<SysOp::ListFixedRules>(op.node)) {
    NamedRows out;
    out.headers = {"rule"};
    for (const auto& [name, rule] : db.fixed_rules()) out.rows.push_back({DataValue::str(name)});
    return out;
  }
  if (const auto* kill = std::get_if<SysOp::KillRunning>(&op.node)) {
    // The sign is tested before the cast because -1 would turn into 18446744073709551615 and be
    // looked up as an id. A negative id therefore answers NOT_FOUND. KILLING means that the kill
    // was delivered, not that the query has already ended.
    const bool found = kill->id >= 0 && db.kill(static_cast<std::uint64_t>(kill->id));
    return status(found ? "KILLING" : "NOT_FOUND");
  }
  return std::nullopt;
}

// The branch is picked at compile time for each kind of operation. Changes to relations go through
// run.tx and so belong to the script's transaction; compaction is the exception and acts on the
// Database's storage directly.
NamedRows run_sys_op(RunState& run, const SysOp& op, bool read_only) {
  ScriptTx& tx = run.tx;
  return std::visit(
      [&](const auto& node) -> NamedRows {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, SysOp::Compact>) {
          refuse_read_only(read_only, "Cannot compact in read-only mode");
          // The whole key space: eight zero bytes up to nine 0xFF bytes.
          const Bytes lower(8, '\0');
          const Bytes upper(9, static_cast<char>(0xFF));
          // Only the RocksDB engine has anything to do here. The in-memory engine answers OK
          // without any work, though read-only mode is refused on both.
          if (run.db.is_rocks()) run.db.storage().range_compact(lower, upper);
          return NamedRows::status_ok();
        } else if constexpr (std::is_same_v<T, SysOp::ListColumns>) {
          return list_columns(tx, node.relation.view());
        } else if constexpr (std::is_same_v<T, SysOp::ListIndices>) {
          return list_indices(tx, node.relation.view());
        } else if constexpr (std::is_same_v<T, SysOp::ListRelations>) {
          return list_relations(tx);
        } else if constexpr (std::is_same_v<T, SysOp::ListRunning> ||
                             std::is_same_v<T, SysOp::ListFixedRules> ||
                             std::is_same_v<T, SysOp::KillRunning>) {
          // The dereference relies on run_registry_op handling exactly these three kinds. A kind
          // added to this condition also needs a branch there, or the optional would be empty.
          return *run_registry_op(run.db, op);
        } else if constexpr (std::is_same_v<T, SysOp::Explain>) {
          // The program is compiled against the catalogue but not evaluated, so explaining a query
          // that writes changes no rows and needs no read-only check.
          ScriptCatalog catalog(tx);
          CompiledQuery compiled = compile_query(node.program, catalog);
          return explain_compiled(compiled.strata);
        } else if constexpr (std::is_same_v<T, SysOp::RemoveRelations>) {
          refuse_read_only(read_only, "Cannot remove relations in read-only mode");
          // Ranges are collected over all the names and deleted only after the loop, so a failure
          // on a later name comes before any range is deleted. Ranges of temporary relations are
          // left out because delete_ranges works on the persisted store.
          std::vector<KeyRange> ranges;
          for (const auto& r : node.relations) {
            auto destroyed = destroy_relation(tx, r.view());
            if (!is_temp_relation_name(r.view())) {
              ranges.insert(ranges.end(), destroyed.begin(), destroyed.end());
            }
          }
          delete_ranges(tx, ranges);
          return NamedRows::status_ok();
        } else if constexpr (std::is_same_v<T, SysOp::RenameRelations>) {
          refuse_read_only(read_only, "Cannot rename relations in read-only mode");
          // Pairs are applied in the order given, so with a -> b, b -> c the second rename runs
          // after the first has taken effect.
          for (const auto& [from, to] : node.pairs) rename_relation(tx, from, to);
          return NamedRows::status_ok();
        } else if constexpr (std::is_same_v<T, SysOp::ShowTriggers>) {
          return show_triggers(tx, node.relation.view());
        } else if constexpr (std::is_same_v<T, SysOp::SetTriggers>) {
          refuse_read_only(read_only, "Cannot set triggers in read-only mode");
          set_relation_triggers(tx, node.relation, node.put_triggers, node.rm_triggers,
                                node.replace_triggers);
          return NamedRows::status_ok();
        } else if constexpr (std::is_same_v<T, SysOp::SetAccessLevel>) {
          refuse_read_only(read_only, "Cannot set access level in read-only mode");
          for (const auto& r : node.relations) set_access_level(tx, r, node.level);
          return NamedRows::status_ok();
        } else if constexpr (std::is_same_v<T, SysOp::CreateIndex>) {
          refuse_read_only(read_only, "Cannot create index in read-only mode");
          create_index(tx, node.relation, node.index, node.columns);
          return NamedRows::status_ok();
        } else if constexpr (std::is_same_v<T, SysOp::CreateHnswIndex>) {
          refuse_read_only(read_only, "Cannot create vector index in read-only mode");
          create_hnsw_index(tx, node.config, {}, !run.sole_operation);
          return NamedRows::status_ok();
        } else if constexpr (std::is_same_v<T, SysOp::CreateFtsIndex>) {
          refuse_read_only(read_only, "Cannot create fts index in read-only mode");
          create_fts_index(tx, node.config, !run.sole_operation);
          return NamedRows::status_ok();
        } else if constexpr (std::is_same_v<T, SysOp::CreateLshIndex>) {
          refuse_read_only(read_only, "Cannot create minhash lsh index in read-only mode");
          create_minhash_lsh_index(tx, node.config, !run.sole_operation);
          return NamedRows::status_ok();
        } else if constexpr (std::is_same_v<T, SysOp::DropIndex>) {
          refuse_read_only(read_only, "Cannot remove index in read-only mode");
          // remove_index runs first, as its result is the list of ranges to delete.
          delete_ranges(tx, remove_index(tx, node.relation, node.index));
          return NamedRows::status_ok();
        } else {
          // This last branch belongs to DescribeRelation alone. A new kind of operation without a
          // branch of its own stops the build here instead of being treated as a description.
          static_assert(std::is_same_v<T, SysOp::DescribeRelation>);
          // Temporary relations may be described even in read-only mode. For others the lookup's
          // result is thrown away: it runs so that an error of its own, such as for an unknown
          // relation, is reported ahead of the write error.
          if (read_only && !is_temp_relation_name(node.relation.view())) {
            (void)get_relation(tx, node.relation.view(), false);
            throw adhoc_error("write in read transaction");
          }
          set_relation_description(tx, node.relation.view(), node.description);
          return NamedRows::status_ok();
        }
      },
      op.node);
}

}  // namespace drelm
