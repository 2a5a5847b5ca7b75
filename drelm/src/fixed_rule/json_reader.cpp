// "JsonReader": the objects of a local JSON-lines file or JSON array, one row per object.
#include <nlohmann/json.hpp>

#include "data/errors.hpp"
#include "data/json.hpp"
#include "data/msgpack.hpp"
#include "fixed_rule/fixed_rules.hpp"
#include "fixed_rule/reader_support.hpp"
#include "query/fixed_rule.hpp"

namespace drelm {

namespace {

// Returns a view into the same characters, so the caller's buffer must outlive it; text made only
// of white space gives an empty view. Trimming also removes the CR left behind when a CR LF file
// is split at LF.
std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Rethrows library exceptions as the project's own error, so that a malformed document fails the
// query like other errors do. The text must be one complete JSON value; anything but white space
// after it is an error.
nlohmann::json parse_json(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw adhoc_error(e.what());
  }
}

class JsonReader final : public RunnableFixedRule {
 public:
  // Must agree with the rows `run` builds: one column per field, plus one for the index. Fields
  // ['a', 'b'] with `prepend_index` give 3.
  std::size_t output_arity(const FixedRuleOptions& options, std::span<const Symbol>,
                           SourceSpan span) const override {
    bool prepend = bool_in_map(options, "prepend_index", "JsonReader", span).value_or(false);
    auto it = options.find("fields");
    if (it == options.end())
      throw report_cannot_determine_arity("JsonReader", "option 'fields' not provided", span);
    DataValue fields = eval_to_const(it->second);
    if (!fields.is_list())
      throw report_cannot_determine_arity("JsonReader", "invalid option 'fields' given, expect a list",
                                          span);
    return fields.get_list().size() + (prepend ? 1 : 0);
  }

  void run(const FixedRuleContext& ctx, RegularTempStore& out) const override {
    std::string url = ctx.string_option("url", std::nullopt);
    bool json_lines = ctx.bool_option("json_lines", true);
    bool null_if_absent = ctx.bool_option("null_if_absent", false);
    bool prepend = ctx.bool_option("prepend_index", false);
    Expr fields_expr = ctx.expr_option("fields", std::nullopt);
    // Taken before the expression is moved from on the next line, since the errors below still
    // need it.
    SourceSpan fields_span = fields_expr.span();
    DataValue fields_value = eval_to_const(std::move(fields_expr));
    std::vector<std::string> fields;
    if (!fields_value.is_list()) throw report_bad_fields(fields_span);
    for (const DataValue& f : fields_value.get_list()) {
      if (!f.is_str()) throw report_bad_fields(fields_span);
      fields.emplace_back(f.get_str());
    }
    std::string path = local_path_of(url);
    std::string text = read_local_file(path);
    // The whole file is checked once here, before any row is emitted.
    if (!msgpack_valid_utf8(text)) throw adhoc_error("file '" + path + "' is not valid UTF-8");
    // Incremented before use, so the first row gets 0. Only `emit` advances it, which keeps blank
    // lines out of the numbering.
    std::int64_t index = -1;
    std::size_t n = 0;
    auto emit = [&](const nlohmann::json& obj) {
      if (!obj.is_object()) {
        json_nesting(obj);  // showing a document recurses as deep as it nests
        throw adhoc_error("expected a JSON object, got " + obj.dump());
      }
      Tuple row;
      row.reserve(fields.size() + 1);
      if (prepend) row.push_back(DataValue::from_int(++index));
      // Columns follow the order of the option, not of the object. A key that is present with a
      // null value counts as found, so `null_if_absent` matters only for keys that are missing.
      for (const std::string& name : fields) {
        auto it = obj.find(name);
        if (it != obj.end()) {
          row.push_back(data_value_from_json(*it));
        } else if (null_if_absent) {
          row.push_back(DataValue());
        } else {
          throw adhoc_error("field " + name + " is absent from JSON line");
        }
      }
      out.put(std::move(row));
      if (++n % 1024 == 0) ctx.check_cancel();
    };
    if (json_lines) {
      std::string_view rest = text;
      while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        // With no LF left, `nl` is npos and the substring takes everything that remains; `rest`
        // then becomes empty and ends the loop, so a last line without a line end is still read.
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        line = trim(line);
        if (line.empty()) continue;
        emit(parse_json(line));
      }
    } else {
      nlohmann::json doc = parse_json(text);
      // A lone object such as {"a": 1} is refused, not taken as a single row.
      if (!doc.is_array()) throw adhoc_error("expected a JSON array of objects");
      for (const auto& obj : doc) emit(obj);
    }
    // Covers inputs whose row count never reached a multiple of 1024.
    ctx.check_cancel();
  }
};

}  // namespace

std::shared_ptr<const FixedRule> json_reader_rule() {
  static const auto rule = std::make_shared<JsonReader>();
  return rule;
}

}  // namespace drelm
