// Compact JSON text writer (see json_text.hpp for the fixed form).
#include "data/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

namespace drelm {

void write_json_string(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    // Compared as unsigned, since a plain char may be signed and a UTF-8 byte such as 0xC3 would
    // then be negative and fall under 0x20. Bytes from 0x80 up are copied unchanged.
    auto c = static_cast<unsigned char>(ch);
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
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::optional<char> json_escape_char(char letter) {
  switch (letter) {
    case '"':
    case '\\':
    case '/':
      return letter;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return std::nullopt;
  }
}

void write_json_float(double x, std::string& out) {
  // Zero is taken out first because its magnitude is below 1e-5 and would be written in scientific
  // form. The sign needs signbit, as -0.0 == 0 holds.
  if (x == 0) {
    out += std::signbit(x) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  double mag = std::fabs(x);
  if (mag >= 1e-5 && mag < 1e16) {
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    std::string_view digits(buf, static_cast<std::size_t>(r.ptr - buf));
    out += digits;
    // A whole number has no point in its shortest form: 1e15 prints as 1000000000000000 and gets
    // ".0", which keeps it a float when it is read back.
    if (digits.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  // Scientific: to_chars gives d[.ddd]e(+|-)XX; drop the exponent's leading zeros.
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  std::size_t e = s.find('e');
  out += s.substr(0, e + 2);  // mantissa, 'e' and the sign
  // to_chars writes at least two exponent digits: 0.000001 gives 1e-06, from which "1e-" is
  // already written and "06" is cut to "6". The size test in the loop keeps the last digit.
  std::string_view exp = s.substr(e + 2);
  while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
  out += exp;
}

namespace {

// One scalar, or the opening bracket of an array or object.
void write_json_scalar(const nlohmann::json& doc, std::string& out) {
  using T = nlohmann::json::value_t;
  switch (doc.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      break;
    case T::boolean:
      out += doc.get<bool>() ? "true" : "false";
      break;
    case T::number_integer:
      out += std::to_string(doc.get<std::int64_t>());
      break;
    case T::number_unsigned:
      out += std::to_string(doc.get<std::uint64_t>());
      break;
    case T::number_float: {
      double x = doc.get<double>();
      if (std::isfinite(x)) {
        write_json_float(x, out);
      } else {
        out += "null";
      }
      break;
    }
    case T::string:
      write_json_string(doc.get_ref<const std::string&>(), out);
      break;
    case T::array:
      out.push_back('[');
      break;
    case T::object:
      out.push_back('{');
      break;
    // Written whole here, closing bracket included, because the walk below opens only arrays and
    // objects.
    case T::binary: {
      // Not produced by the engine; written as the array of its bytes.
      out.push_back('[');
      bool first = true;
      for (auto b : doc.get_binary()) {
        if (!first) out.push_back(',');
        first = false;
        out += std::to_string(static_cast<unsigned>(b));
      }
      out.push_back(']');
      break;
    }
  }
}

}  // namespace

// Walks the document with a stack of open containers, not by recursion: a document of any
// depth (one read from a stored key, say) is written without exhausting the call stack.
void write_compact_json(const nlohmann::json& doc, std::string& out) {
  // A container whose bracket is written but not yet closed, with the child to write next. Both
  // members point into the document, which must not change during the walk.
  struct Open {
    const nlohmann::json* container;
    nlohmann::json::const_iterator next;
  };
  std::vector<Open> open;
  const nlohmann::json* item = &doc;
  // Each turn writes at most one item, then closes the innermost container or picks its next
  // child. For {"a":[1]} the turns write `{"a":`, then `[`, then `1]`, then `}`, and the empty
  // stack ends the loop. A scalar document returns in the first turn.
  for (;;) {
    if (item != nullptr) {
      write_json_scalar(*item, out);
      if (item->is_array() || item->is_object()) open.push_back({item, item->cbegin()});
      item = nullptr;
    }
    if (open.empty()) return;
    // This reference would dangle after a push, so a child container is only remembered in `item`
    // and pushed in the next turn.
    Open& top = open.back();
    if (top.next == top.container->cend()) {
      out.push_back(top.container->is_array() ? ']' : '}');
      open.pop_back();
      continue;
    }
    if (top.next != top.container->cbegin()) out.push_back(',');
    if (top.container->is_object()) {
      write_json_string(top.next.key(), out);
      out.push_back(':');
    }
    item = &*top.next;
    ++top.next;
  }
}

std::string compact_json(const nlohmann::json& doc) {
  std::string out;
  write_compact_json(doc, out);
  return out;
}

}  // namespace drelm
