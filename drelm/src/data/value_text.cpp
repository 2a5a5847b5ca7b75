// The display form of values, as messages and printed expressions show them.
#include <charconv>
#include <cmath>
#include <ostream>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "data/base64.hpp"
#include "data/json_text.hpp"
#include "data/value_text.hpp"
#include "drelm/value.hpp"

namespace drelm {

namespace {

// Decides by Unicode general category. Of the space separators only the ASCII space passes, so a
// no-break space shows up as an escape. Combining marks pass here and are caught by
// quoted_str_text.
bool printable(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    case U_SPACE_SEPARATOR:
      return c == ' ';
    default:
      return true;
  }
}

void push_hex_escape(std::uint32_t c, std::string& out) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, c, 16);
  out += "\\u{";
  out.append(buf, r.ptr);
  out.push_back('}');
}

// The shortest round-trip digits of x laid out in plain decimal notation, never with an exponent
// ("1", "0.25", "-0", 1e20 as "100000000000000000000", 5e-324 as "0.000...5"). Fixed-notation
// conversion would print the exact binary expansion of large numbers instead ("1e23" as
// "99999999999999991611392"), so the digits come from the shortest scientific form. With
// `force_fraction` an integral result gets ".0".
template <class T>
void plain_shortest(T x, std::string& out, bool force_fraction) {
  // x must be finite: the parsing below relies on an 'e', which NaN and infinity do not have. Both
  // callers filter those out first.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  if (s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  std::size_t e = s.find('e');
  std::string_view mantissa = s.substr(0, e);  // "d" or "d.ddd"
  std::string_view exp_text = s.substr(e + 1);
  // from_chars accepts a minus sign but not a plus.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  // The shortest form of a double has at most 17 significant digits, so 32 is ample.
  char digits[32];
  std::size_t n = 0;
  for (char c : mantissa) {
    if (c != '.') digits[n++] = c;
  }
  std::string_view d(digits, n);
  // The value is 0.d times 10^(exp + 1): the point stands after `point` digits.
  long point = static_cast<long>(exp) + 1;
  // 1.5e-07 has digits "15" and exponent -7, so point is -6 and six zeros follow "0.", giving
  // 0.00000015. For 0.25 point is 0 and no zeros are added.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += d;
  } else if (static_cast<std::size_t>(point) >= n) {
    // All digits stand before the point: 1e20 has one digit and point 21, so 20 zeros are
    // appended.
    out += d;
    out.append(static_cast<std::size_t>(point) - n, '0');
    if (force_fraction) out += ".0";
  } else {
    // The point falls inside the digits: 123456.789 has nine digits and point 6.
    out += d.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += d.substr(static_cast<std::size_t>(point));
  }
}

// Float debug form in the precision of T: at least one fraction digit, exponent form ("1e16",
// "1.5e-7") from 1e16 up and below 1e-4; NaN, inf, -inf.
template <class T>
void debug_float(T x, std::string& out) {
  // NaN and infinity must leave early, as plain_shortest cannot take them.
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x > 0 ? "inf" : "-inf";
    return;
  }
  T mag = std::fabs(x);
  // Zero is excluded because it lies below 1e-4 and would otherwise get an exponent. The limits
  // are cast to T so that a float 1e-4f equals its limit and still prints as 0.0001.
  if (x != 0 && (mag >= static_cast<T>(1e16) || mag < static_cast<T>(1e-4))) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    std::size_t e = s.find('e');
    out += s.substr(0, e + 1);
    std::string_view exp = s.substr(e + 1);
    // to_chars writes a sign and at least two exponent digits. The plus and the leading zeros are
    // dropped, so 1e+16 becomes 1e16 and 1e-05 becomes 1e-5.
    if (exp.front() == '-') out.push_back('-');
    exp.remove_prefix(1);
    while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
    out += exp;
    return;
  }
  plain_shortest(x, out, true);
}

}  // namespace

// Appends s in double quotes, with escapes for whatever would be invisible or ambiguous.
void quoted_str_text(std::string_view s, std::string& out) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  // The ICU macro below works with 32-bit signed offsets, so the length has to fit one.
  auto n = static_cast<std::int32_t>(s.size());
  std::int32_t k = 0;
  while (k < n) {
    std::int32_t start = k;
    UChar32 c;
    // Moves k past the sequence it read, so start to k spans the character's own bytes; c is
    // negative for ill-formed input.
    U8_NEXT(p, k, n, c);
    if (c < 0) {  // not UTF-8: show the byte
      push_hex_escape(p[start], out);
      continue;
    }
    // `continue` here resumes the outer loop with the next character, while `break` goes on to the
    // printable test.
    switch (c) {
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\0':
        out += "\\0";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      default:
        break;
    }
    // A combining mark would attach itself to the character or quote before it, so it is escaped
    // even though printable() accepts it.
    if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) || !printable(c)) {
      push_hex_escape(static_cast<std::uint32_t>(c), out);
    } else {
      out.append(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(k - start)));
    }
  }
  out.push_back('"');
}

// Appends to `out` without clearing it, which lets lists recurse into the same string. The text
// does not identify a value: Null and Bot both give null, and a Set prints like a List.
void data_value_text(const DataValue& v, std::string& out) {
  switch (v.kind()) {
    case ValueKind::Null:
    case ValueKind::Bot:
      out += "null";
      return;
    case ValueKind::Bool:
      out += v.get_bool() ? "true" : "false";
      return;
    case ValueKind::Num:
      if (v.is_int()) {
        out += std::to_string(v.get_int());
      } else {
        double x = v.get_float();
        // These have no plain decimal form, so they are shown as the to_float call that names
        // them.
        if (std::isnan(x)) {
          out += "to_float(\"NAN\")";
        } else if (std::isinf(x)) {
          out += x > 0 ? "to_float(\"INF\")" : "to_float(\"NEG_INF\")";
        } else {
          // No forced fraction, so Float 1.0 prints as 1, the same as Int 1.
          plain_shortest(x, out, false);
        }
      }
      return;
    case ValueKind::Str:
      quoted_str_text(v.get_str(), out);
      return;
    case ValueKind::Bytes:
      out += "decode_base64(";
      quoted_str_text(base64_encode(v.get_bytes()), out);
      out.push_back(')');
      return;
    case ValueKind::Uuid:
      out += "to_uuid(";
      quoted_str_text(v.get_uuid().to_string(), out);
      out.push_back(')');
      return;
    case ValueKind::Regex:
      out += "regex(";
      quoted_str_text(v.regex_pattern(), out);
      out.push_back(')');
      return;
    case ValueKind::List:
    case ValueKind::Set: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.get_list()) {
        if (!first) out += ", ";
        first = false;
        data_value_text(item, out);
      }
      out.push_back(']');
      return;
    }
    case ValueKind::Vec: {
      const Vector& vec = v.get_vec();
      out += "vec([";
      for (std::size_t i = 0; i < vec.size(); ++i) {
        if (i != 0) out += ", ";
        // Each element prints in its own precision: a float 0.1 gives 0.1, while widening it first
        // would show 0.10000000149011612.
        if (vec.type() == VecElementType::F32) {
          debug_float(vec.f32()[i], out);
        } else {
          debug_float(vec.f64()[i], out);
        }
      }
      // F32 goes unmarked; F64 is named, so the two types stay apart in the text.
      out += vec.type() == VecElementType::F32 ? "])" : "], \"F64\")";
      return;
    }
    case ValueKind::Json:
      // An object is recognisable by its brace and stands bare. Other documents are wrapped, since
      // [1,2] alone would look like a List. Reading front() relies on the text being non-empty,
      // which holds for any JSON document.
      if (v.json_text().front() == '{') {
        out += v.json_text();
      } else {
        out += "json(";
        out += v.json_text();
        out.push_back(')');
      }
      return;
    case ValueKind::Validity: {
      Validity val = v.get_validity();
      out += "Validity { timestamp: Reverse(";
      out += std::to_string(val.timestamp);
      out += "), retracted: Reverse(";
      out += val.is_assert ? "true" : "false";
      out += ") }";
      return;
    }
  }
}

std::string data_value_text(const DataValue& v) {
  std::string out;
  data_value_text(v, out);
  return out;
}

std::ostream& operator<<(std::ostream& os, const DataValue& v) { return os << data_value_text(v); }

// Lays out a tuple the way a List prints; an empty one gives [].
std::string tuple_text(std::span<const DataValue> t) {
  std::string out = "[";
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i != 0) out += ", ";
    data_value_text(t[i], out);
  }
  out.push_back(']');
  return out;
}

}  // namespace drelm
