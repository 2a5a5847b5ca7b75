// "CsvReader": the records of a local CSV file, each field converted to its declared type.
#include <charconv>
#include <cmath>
#include <limits>

#include "data/errors.hpp"
#include "data/msgpack.hpp"
#include "fixed_rule/fixed_rules.hpp"
#include "fixed_rule/reader_support.hpp"
#include "parse/parse_schema.hpp"
#include "query/fixed_rule.hpp"

namespace drelm {

namespace {

// Splits CSV text into records: fields separated by one delimiter byte, optionally enclosed in
// double quotes (a doubled quote inside stands for one), records ending at LF, CR LF or CR. A
// byte-order mark at the start is skipped and empty lines give no record.
class CsvSplitter {
 public:
  // Only a view of the text is kept, so the caller must hold the text for as long as it calls
  // `next`.
  CsvSplitter(std::string_view text, char delimiter) : text_(text), delim_(delimiter) {
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
  }

  // Reads the next record into `fields` and returns false at the end of the text, in which case
  // `fields` still holds the previous record.
  bool next(std::vector<std::string>& fields) {
    while (pos_ < text_.size() && (text_[pos_] == '\n' || text_[pos_] == '\r')) ++pos_;
    if (pos_ >= text_.size()) return false;
    fields.clear();
    ++record_;
    while (true) {
      // Runs once more after each delimiter, even at the end of the text, so "a,b," gives three
      // fields, the last one empty.
      fields.push_back(field());
      if (pos_ >= text_.size()) return true;
      char c = text_[pos_];
      if (c == delim_) {
        ++pos_;
        continue;
      }
      ++pos_;  // a line end
      if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
      return true;
    }
  }

  // Number of the record last read, from 1. It counts the header but not empty lines, so it can
  // differ from the line number.
  std::size_t record() const { return record_; }

 private:
  // Reads the current byte, so `pos_` must be inside the text.
  bool at_end_of_field() const {
    char c = text_[pos_];
    return c == delim_ || c == '\n' || c == '\r';
  }

  // Reads one field and stops on the delimiter or line end without consuming it. A quote has
  // meaning only as the first byte; inside quotes delimiters and line ends are data, and a missing
  // closing quote takes the rest of the text. Text after the closing quote is appended: "ab"c
  // reads as abc.
  std::string field() {
    std::string out;
    if (pos_ < text_.size() && text_[pos_] == '"') {
      ++pos_;
      while (pos_ < text_.size()) {
        char c = text_[pos_++];
        if (c != '"') {
          out.push_back(c);
        } else if (pos_ < text_.size() && text_[pos_] == '"') {
          out.push_back('"');
          ++pos_;
        } else {
          break;
        }
      }
    }
    while (pos_ < text_.size() && !at_end_of_field()) out.push_back(text_[pos_++]);
    return out;
  }

  std::string_view text_;
  char delim_;
  std::size_t pos_ = 0;
  std::size_t record_ = 0;
};

// Succeeds only if the entire text is an integer in range; "12x", an empty text and
// 9223372036854775808 all give nothing. The plus sign is skipped by hand because `from_chars`
// doesn't accept it.
std::optional<std::int64_t> parse_int64(std::string_view text) {
  std::int64_t v = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (begin != end && *begin == '+') ++begin;
  auto [p, ec] = std::from_chars(begin, end, v);
  if (ec != std::errc() || p != end || begin == end) return std::nullopt;
  return v;
}

// The conversions of to_float and to_uuid, failing with their own messages.
DataValue convert_with(const Op& op, const std::string& field) {
  return op.function(std::array{DataValue::str(field)});
}

// Turns a failed conversion into an empty result, so the caller can choose between null and its
// own error.
std::optional<double> text_to_float(const std::string& field) {
  try {
    return convert_with(OP_TO_FLOAT, field).get_float();
  } catch (const ErrorReport&) {
    return std::nullopt;
  }
}

// Clamps to the 64-bit range, since casting a double outside it is undefined: 1e19 becomes
// 9223372036854775807. The upper bound is 2^63, which a double holds exactly, unlike the largest
// integer. The caller must rule out NaN.
std::int64_t saturate(double f) {
  if (f >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (f <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

ErrorReport cannot_convert(const std::string& field, const NullableColType& type) {
  return adhoc_error("cannot convert " + field + " to type " + fmt_col_type(type));
}

// Converts one field to its column type. A null pointer means that the record was too short; an
// empty field is not null and goes through the conversion of its type. For Int, Float and Uuid, a
// nullable column turns unreadable text into null, while a required one fails.
DataValue convert_field(const std::string* field, const NullableColType& type) {
  if (field == nullptr) {
    if (type.nullable) return DataValue();
    throw adhoc_error("encountered null value when processing CSV when non-null required");
  }
  switch (type.coltype.kind) {
    case ColTypeKind::Any:
    case ColTypeKind::String:
      return DataValue::str(*field);
    case ColTypeKind::Int: {
      // A decimal integer reads exactly; only other texts take the float route ("3.0" is 3).
      if (auto i = parse_int64(*field)) return DataValue::from_int(*i);
      auto f = text_to_float(*field);
      // A fraction is refused, not rounded: 2.5 rounds to 3, differs from it and so counts as
      // unreadable.
      if (f && !std::isnan(*f) && *f == std::round(*f)) return DataValue::from_int(saturate(*f));
      if (type.nullable) return DataValue();
      throw cannot_convert(*field, type);
    }
    case ColTypeKind::Float: {
      if (type.nullable) {
        auto f = text_to_float(*field);
        return f ? DataValue::from_float(*f) : DataValue();
      }
      return convert_with(OP_TO_FLOAT, *field);
    }
    case ColTypeKind::Uuid: {
      if (type.nullable) {
        try {
          return convert_with(OP_TO_UUID, *field);
        } catch (const ErrorReport&) {
          return DataValue();
        }
      }
      return convert_with(OP_TO_UUID, *field);
    }
    default:
      // Other column types are refused even when nullable.
      throw cannot_convert(*field, type);
  }
}

class CsvReader final : public RunnableFixedRule {
 public:
  // Gives the row width from the options alone, without opening the file. It must agree with the
  // rows built in `run`: one column for each type, plus one if the index is prepended.
  std::size_t output_arity(const FixedRuleOptions& options, std::span<const Symbol>,
                           SourceSpan span) const override {
    bool prepend = bool_in_map(options, "prepend_index", "CsvReader", span).value_or(false);
    auto it = options.find("types");
    if (it == options.end()) throw report_fixed_rule_option_not_found_error("types", span, "CsvReader");
    DataValue types = eval_to_const(it->second);
    if (!types.is_list())
      throw report_cannot_determine_arity(
          "CsvReader", "invalid option 'types' given, expect positive number or list", span);
    return types.get_list().size() + (prepend ? 1 : 0);
  }

  void run(const FixedRuleContext& ctx, RegularTempStore& out) const override {
    std::string delimiter = ctx.string_option("delimiter", ",");
    // The size is in bytes, so a single non-ASCII character is refused too.
    if (delimiter.size() != 1)
      throw report_wrong_fixed_rule_option_error("delimiter", ctx.app().span, "CsvReader",
                                                 "'delimiter' must be a single-byte string");
    bool prepend = ctx.bool_option("prepend_index", false);
    bool has_headers = ctx.bool_option("has_headers", true);
    DataValue types_value = eval_to_const(ctx.expr_option("types", std::nullopt));
    NullableColType string_list{
        ColType::list(NullableColType{ColType::simple(ColTypeKind::String), false}, std::nullopt),
        false};
    // Coerced to a list of non-null strings first, because the loop below reads each element with
    // `get_str`.
    types_value = coerce_to_col_type(string_list, std::move(types_value), 0);
    std::vector<NullableColType> types;
    for (const DataValue& t : types_value.get_list()) {
      try {
        types.push_back(parse_column_type(t.get_str()));
      } catch (const ErrorReport& e) {
        // Reported again as a fault of the 'types' option, so the error points at the rule's
        // application.
        throw report_wrong_fixed_rule_option_error("types", ctx.app().span, "CsvReader",
                                                   e.message());
      }
    }
    std::string path = local_path_of(ctx.string_option("url", std::nullopt));
    // The whole file is held in memory; the splitter reads from this string until the loop ends.
    std::string text = read_local_file(path);
    CsvSplitter split(text, delimiter[0]);
    std::vector<std::string> fields;
    // Incremented before use, so the first data row gets 0; the header takes no number.
    std::int64_t index = -1;
    bool header = has_headers;
    while (split.next(fields)) {
      // Checked before the header is dropped and before conversion, so bad bytes in the header or
      // in surplus fields also stop the import.
      for (const std::string& f : fields)
        if (!msgpack_valid_utf8(f))
          throw adhoc_error("invalid UTF-8 in CSV record " + std::to_string(split.record()));
      if (header) {
        header = false;
        continue;
      }
      Tuple row;
      row.reserve(types.size() + 1);
      if (prepend) row.push_back(DataValue::from_int(++index));
      // The declared types set the row's width: surplus fields are ignored, and missing ones are
      // passed as null.
      for (std::size_t j = 0; j < types.size(); ++j)
        row.push_back(convert_field(j < fields.size() ? &fields[j] : nullptr, types[j]));
      out.put(std::move(row));
      // Checking once in 1024 records keeps the cost low; the check after the loop covers the
      // remainder.
      if (split.record() % 1024 == 0) ctx.check_cancel();
    }
    ctx.check_cancel();
  }
};

}  // namespace

// Created on first call and shared by later ones; the rule has no fields, and `run` keeps its
// state in locals.
std::shared_ptr<const FixedRule> csv_reader_rule() {
  static const auto rule = std::make_shared<CsvReader>();
  return rule;
}

}  // namespace drelm
