/*
 * Turns one parsed TOML value into a settings record, or into an error that says where reading
 * stopped and why. The public readers hand `read_record` the record's names and one reader per
 * field; it picks the table or the array form and calls those readers in turn.
 * `claude_template_from_toml` reads its list by calling the entry reader for each element, so
 * nested records follow the same rule. An error is built at the value that failed and travels
 * outwards, gaining a key in front at each table-form record it leaves.
 */
#include "config/toml_records.hpp"

#include <algorithm>
#include <sstream>

#include <fmt/format.h>

#include "json/source.hpp"

namespace nusk {
namespace {

TomlSpan span_of(const toml::node& value) {
  const auto& s = value.source();
  return TomlSpan{{s.begin.line, s.begin.column}, {s.end.line, s.end.column}};
}

std::expected<std::string, TomlReadError> read_text(const toml::node& value) {
  if (const auto* s = value.as_string()) return s->get();
  return std::unexpected(toml_invalid_type(value, "a string"));
}

struct RecordNames {
  const char* record;  // "ModelEntry"
  const char* first;
  const char* second;
};

// Inserts at the front because errors pass from the inside out: a bad `source_project` inside a
// template first gets the path [source_project], then [entries, source_project].
TomlReadError in_field(TomlReadError error, const char* field) {
  error.key_path.insert(error.key_path.begin(), field);
  return error;
}

// Reads a two-field record by the one rule for all nested records. `read_first` and
// `read_second` read one field's value into the record and give the error of that value.
template <class Record, class ReadFirst, class ReadSecond>
std::expected<Record, TomlReadError> read_record(const toml::node& value, const RecordNames& n,
                                                 ReadFirst read_first, ReadSecond read_second) {
  // Filled in place and handed out only when both fields are read; an error return drops whatever
  // was read before it.
  Record record;
  if (const auto* table = value.as_table()) {
    bool has_first = false;
    bool has_second = false;
    // A toml::table iterates in key order, not text order. With `provider = 1` written above
    // `model = 2`, the sorted walk reports `provider`, the first mistake in the text, where the
    // plain walk would report `model`.
    for (const auto& [key, field] : keys_in_text_order(*table)) {
      const std::string_view name = key->str();
      bool is_first = name == n.first;
      if (!is_first && name != n.second) continue;
      bool& given = is_first ? has_first : has_second;
      if (given) {
        return std::unexpected(toml_error_at(*field, fmt::format("duplicate field `{}`", name)));
      }
      auto read = is_first ? read_first(*field, record) : read_second(*field, record);
      if (!read)
        return std::unexpected(in_field(std::move(read.error()), is_first ? n.first : n.second));
      given = true;
    }
    // With both fields absent the first is named: an empty table read as ModelEntry gives "missing
    // field `provider`".
    if (!has_first || !has_second) {
      return std::unexpected(
          toml_error_at(value, fmt::format("missing field `{}`", has_first ? n.second : n.first)));
    }
    return record;
  }
  if (const auto* array = value.as_array()) {
    auto too_short = [&](std::size_t length) {
      return std::unexpected(toml_error_at(
          value,
          fmt::format("invalid length {}, expected struct {} with 2 elements", length, n.record)));
    };
    if (array->empty()) return too_short(0);
    if (auto read = read_first(*array->get(0), record); !read) {
      return std::unexpected(std::move(read.error()));
    }
    // Tested only after the first element was read, so `[5]` fails with an invalid type at the 5,
    // while `["openai"]` fails with invalid length 1. Errors from elements skip `in_field`, as an
    // array has no key to add.
    if (array->size() == 1) return too_short(1);
    if (auto read = read_second(*array->get(1), record); !read) {
      return std::unexpected(std::move(read.error()));
    }
    return record;
  }
  // Must come before the general type error, which would describe the datetime as a map.
  if (value.is_date() || value.is_time() || value.is_date_time()) {
    return std::unexpected(toml_error_at(value, fmt::format("missing field `{}`", n.first)));
  }
  return std::unexpected(toml_invalid_type(value, fmt::format("struct {}", n.record)));
}

// The returned reader holds the member pointer by value, so it stays usable after this call ends.
// The field is assigned only when the value is a string.
template <class Record>
auto text_field(std::string Record::*member) {
  return [member](const toml::node& v, Record& r) -> std::expected<void, TomlReadError> {
    auto text = read_text(v);
    if (!text) return std::unexpected(std::move(text.error()));
    r.*member = std::move(*text);
    return {};
  };
}

}  // namespace

std::string toml_found(const toml::node& value) {
  switch (value.type()) {
    case toml::node_type::string:
      return json::describe_string(value.as_string()->get());
    case toml::node_type::integer:
    case toml::node_type::floating_point: {
      json::Number n;
      if (const auto* i = value.as_integer()) {
        n.kind = json::Number::Kind::signed_int;
        n.i = i->get();
      } else {
        n.kind = json::Number::Kind::floating;
        n.f = value.as_floating_point()->get();
      }
      return json::describe_number(n);
    }
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", value.as_boolean()->get());
    case toml::node_type::array:
      return "sequence";
    default:  // tables, and datetimes, which are read as tables
      return "map";
  }
}

// The pointers refer into `table`, so the result is usable only while that table lives and is not
// changed.
std::vector<std::pair<const toml::key*, const toml::node*>> keys_in_text_order(
    const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> keys;
  for (const auto& [key, value] : table) keys.emplace_back(&key, &value);
  // The line decides first and the column only within a line, which orders the keys of an inline
  // table. Keys with equal positions keep the table's own order.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  return keys;
}

// At most one of the three tests matches; a value of another type gives an empty text.
std::string datetime_text(const toml::node& value) {
  std::ostringstream out;
  if (const auto* d = value.as_date()) out << d->get();
  if (const auto* t = value.as_time()) out << t->get();
  if (const auto* dt = value.as_date_time()) out << dt->get();
  return out.str();
}

// The key path starts empty; `in_field` fills it as the error passes outwards.
TomlReadError toml_error_at(const toml::node& value, std::string reason) {
  return TomlReadError{std::move(reason), span_of(value), {}};
}

TomlReadError toml_invalid_type(const toml::node& value, std::string_view expected) {
  return toml_error_at(value,
                       fmt::format("invalid type: {}, expected {}", toml_found(value), expected));
}

// The names, the field readers and the array elements share one order, provider then model;
// swapping only one of them would put values into the wrong field.
std::expected<ModelEntry, TomlReadError> model_entry_from_toml(const toml::node& value) {
  return read_record<ModelEntry>(value, {"ModelEntry", "provider", "model"},
                                 text_field(&ModelEntry::provider), text_field(&ModelEntry::model));
}

std::expected<ClaudeTemplateEntry, TomlReadError> claude_template_entry_from_toml(
    const toml::node& value) {
  return read_record<ClaudeTemplateEntry>(
      value, {"ClaudeTemplateEntry", "source_project", "relative_path"},
      text_field(&ClaudeTemplateEntry::source_project),
      text_field(&ClaudeTemplateEntry::relative_path));
}

std::expected<ClaudeTemplate, TomlReadError> claude_template_from_toml(const toml::node& value) {
  // The return type is spelled out because `read_record` picks between both readers' results in
  // one conditional expression, which needs them to have the same type.
  auto read_entries = [](const toml::node& v,
                         ClaudeTemplate& t) -> std::expected<void, TomlReadError> {
    const auto* array = v.as_array();
    if (!array) return std::unexpected(toml_invalid_type(v, "a sequence"));
    // Stops at the first bad element. The key path holds no index, so the span is what tells which
    // element failed.
    for (const auto& element : *array) {
      auto entry = claude_template_entry_from_toml(element);
      if (!entry) return std::unexpected(std::move(entry.error()));
      t.entries.push_back(std::move(*entry));
    }
    return {};
  };
  return read_record<ClaudeTemplate>(value, {"ClaudeTemplate", "name", "entries"},
                                     text_field(&ClaudeTemplate::name), read_entries);
}

}  // namespace nusk
