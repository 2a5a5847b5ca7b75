// How found values are named in reader messages, and the location chain.
#include <cmath>
#include <utility>

#include "json/source.hpp"
#include "json/writer.hpp"

namespace nusk::json {
namespace {

// A found float: plain decimal, with ".0" added to integral values ("100000000000000000000.0").
std::string plain_float(double value) {
  std::string out = format_plain_float(value);
  // Infinities and NaN have no decimal point either, so the finite check keeps ".0" off them.
  if (std::isfinite(value) && out.find('.') == std::string::npos) out += ".0";
  return out;
}

}  // namespace

std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::unsigned_int:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::signed_int:
      return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::floating:
      return "floating point `" + plain_float(n.f) + "`";
  }
  return {};
}

// Quotes the string with escapes, so control characters cannot break up the message. Bytes from
// 0x80 up pass through unchanged, which keeps UTF-8 sequences whole.
std::string describe_string(std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "string \"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(HEX[c >> 4]);
          out.push_back(HEX[c & 0x0f]);
          out += "}";
        } else {
          out.push_back(ch);
        }
    }
  }
  out += "\"";
  return out;
}

// Scalars are read before failing, both to quote them and to move the position past them:
// `{"role":5` is reported at column 9, the digit itself. Arrays and objects are only named and
// stay unread, so their fault stands just before the bracket.
void Source::fail_invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case Shape::null:
      read_null();
      found = "null";
      break;
    case Shape::boolean:
      found = read_bool() ? "boolean `true`" : "boolean `false`";
      break;
    case Shape::number:
      found = describe_number(read_number());
      break;
    case Shape::string:
      found = describe_string(read_string());
      break;
    case Shape::array:
      found = "sequence";
      break;
    case Shape::object:
      found = "map";
      break;
  }
  fail("invalid type: " + found + ", expected " + std::string(expected), ErrorKind::data);
  std::unreachable();  // fail() throws
}

// Joins the path segments from the outside in: key `parts`, index 1, key `data` gives
// `parts[1].data`. A negative index marks a key segment, and the dot is left out at the start.
std::string Source::location() const {
  std::string out;
  for (const auto& segment : path_) {
    if (segment.index >= 0) {
      out += "[" + std::to_string(segment.index) + "]";
    } else {
      if (!out.empty()) out += ".";
      out += segment.key;
    }
  }
  return out;
}

}  // namespace nusk::json
