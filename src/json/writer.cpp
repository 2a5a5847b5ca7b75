/*
 * Turns a sequence of calls, or a whole parsed value, into JSON text gathered in one string. Each
 * value, key and opening bracket first passes through before_value(), which decides on the comma
 * and line break from a stack with one flag per open bracket. A key takes the separator for its
 * member and sets a flag so that the value after it takes none. With a drain, the held text is
 * handed on only before a value, key or closing bracket, so the last piece needs a flush(). Both
 * float forms are built from the same shortest digits.
 */
#include "json/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace nusk::json {
namespace {

// The shortest round-trip digits of a finite non-zero |value| and its decimal exponent:
// value = 0.d1d2d3... * 10^(exp+1), i.e. d1.d2d3... * 10^exp.
void shortest_digits(double value, std::string& digits, int& exp) {
  // Ample: the longest form has 17 digits, a point and an exponent such as e+308, 23 characters in
  // all.
  char buf[64];
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  (void)ec;
  std::string_view s(buf, static_cast<std::size_t>(end - buf));
  auto e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  // For 123.456 the text is 1.23456e+02, which gives digits "123456" and exp 2; stoi accepts the
  // plus sign and the leading zero.
  exp = std::stoi(std::string(s.substr(e + 1)));
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

// Copies stretches that need no escape in one append; start is the first byte not yet copied.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that UTF-8 bytes from 0x80 up compare above 0x20 and pass through unescaped.
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, start, i - start);
    start = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(HEX[c >> 4]);
        out.push_back(HEX[c & 0x0f]);
    }
  }
  out.append(text, start, text.size() - start);
  out.push_back('"');
}

}  // namespace

std::string format_float(double value) {
  if (!std::isfinite(value)) return "null";
  // signbit rather than a comparison with 0, which would lose the sign of -0.0.
  std::string out = std::signbit(value) ? "-" : "";
  if (value == 0) return out + "0.0";
  std::string digits;
  int exp = 0;
  shortest_digits(value, digits, exp);
  double magnitude = std::fabs(value);
  if (magnitude >= 1e-5 && magnitude < 1e16) {
    // The plain form brings its own sign, so it is returned alone; added to out, -2.0 would get
    // two minus signs.
    std::string plain = format_plain_float(value);
    if (plain.find('.') == std::string::npos) plain += ".0";
    return plain;
  }
  // Digits "25" with exp 20 give 2.5e+20; a single digit gets no point, as in 1e-7.
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += exp < 0 ? "e-" : "e+";
  out += std::to_string(exp < 0 ? -exp : exp);
  return out;
}

std::string format_plain_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out = std::signbit(value) ? "-" : "";
  if (value == 0) return out + "0";
  std::string digits;
  int exp = 0;
  shortest_digits(value, digits, exp);
  if (exp < 0) {
    out += "0.";
    // For 0.000012 the digits are "12" and exp is -5, so four zeros follow the point.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (static_cast<int>(digits.size()) <= exp + 1) {
    out += digits;
    // Fills up to the units place: 1e21 has one digit and exp 21, so 21 zeros are added.
    out.append(static_cast<std::size_t>(exp + 1) - digits.size(), '0');
  } else {
    // The integer part has exp + 1 digits: "123456" with exp 2 splits into 123 and 456.
    out += digits.substr(0, static_cast<std::size_t>(exp + 1));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(exp + 1));
  }
  return out;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_escaped(out, text);
  return out;
}

std::string dump(const nlohmann::json& value, Style style) {
  JsonWriter writer(style);
  writer.any(value);
  return writer.take();
}

JsonWriter::JsonWriter(Style style) : style_(style) {}
JsonWriter::JsonWriter(Style style, Drain drain, std::size_t buffer_bytes)
    : style_(style),
      drain_(std::move(drain)),
      buffer_bytes_(std::max<std::size_t>(buffer_bytes, 1)) {
  // The cap of 1 MiB keeps a very large buffer_bytes from being allocated up front; the extra 64
  // bytes leave room for a token that goes past the limit.
  out_.reserve(std::min<std::size_t>(buffer_bytes_, std::size_t{1} << 20) + 64);
}
JsonWriter::~JsonWriter() = default;

void JsonWriter::flush() {
  if (!drain_ || out_.empty()) return;
  // The text is cleared only after the drain returns, so it is still held if the drain throws.
  drain_(out_);
  out_.clear();
}

void JsonWriter::before_value() {
  spill_when_full();
  // The key has already written this member's separator.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At the top level nothing separates values, so a second one would run straight on from the
  // first.
  if (empty_.empty()) return;
  const bool first = empty_.back();
  empty_.back() = false;
  if (style_ == Style::indented) {
    new_line(!first);
  } else if (!first) {
    out_.push_back(',');
  }
}

void JsonWriter::new_line(bool comma) {
  const std::size_t indent = 2 * empty_.size();
  if (line_.size() < 2 + indent) line_.resize(2 + indent + 64, ' ');
  const std::size_t from = comma ? 0 : 1;
  // At depth 2 the indent is 4: with a comma 6 characters are copied from the start of line_,
  // without one 5 from the line break on.
  out_.append(line_, from, 2 - from + indent);
}

void JsonWriter::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  // Pushed after before_value(), which must still see and clear the flag of the enclosing bracket.
  empty_.push_back(true);
}

void JsonWriter::close(char bracket) {
  spill_when_full();
  bool was_empty = empty_.back();
  // Popped before the line break, so that the closing bracket is indented like the line that
  // opened it.
  empty_.pop_back();
  if (style_ == Style::indented && !was_empty) new_line(false);
  out_.push_back(bracket);
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void JsonWriter::signed_integer(std::int64_t value) {
  before_value();
  // The longest 64-bit integers take 20 characters, sign included, so to_chars cannot run out of
  // room here.
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, value);
  out_.append(digits, written.ptr);
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
  before_value();
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, value);
  out_.append(digits, written.ptr);
}

void JsonWriter::floating(double value) {
  before_value();
  out_ += format_float(value);
}

void JsonWriter::string(std::string_view value) {
  before_value();
  append_escaped(out_, value);
}

void JsonWriter::written(std::string_view text) {
  before_value();
  out_ += text;
}

void JsonWriter::begin_array() { open('['); }
void JsonWriter::end_array() { close(']'); }
void JsonWriter::begin_object() { open('{'); }
void JsonWriter::end_object() { close('}'); }

void JsonWriter::key(std::string_view name) {
  before_value();
  append_escaped(out_, name);
  // The count picks the first one or two characters of the literal: the colon alone when compact.
  out_.append(": ", style_ == Style::indented ? 2 : 1);
  after_key_ = true;
}

void JsonWriter::any(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded:
      null();
      break;
    case T::boolean:
      boolean(value.get<bool>());
      break;
    case T::number_integer:
      signed_integer(value.get<std::int64_t>());
      break;
    case T::number_unsigned:
      unsigned_integer(value.get<std::uint64_t>());
      break;
    case T::number_float:
      floating(value.get<double>());
      break;
    case T::string:
      string(value.get_ref<const std::string&>());
      break;
    case T::array:
      begin_array();
      for (const auto& element : value) any(element);
      end_array();
      break;
    case T::object:
      begin_object();
      for (const auto& [k, v] : value.items()) {
        key(k);
        any(v);
      }
      end_object();
      break;
    case T::binary:
      // JSON has no binary type, so the bytes are written as an array of numbers from 0 to 255.
      begin_array();
      for (auto byte : value.get_binary()) unsigned_integer(byte);
      end_array();
      break;
  }
}

}  // namespace nusk::json
