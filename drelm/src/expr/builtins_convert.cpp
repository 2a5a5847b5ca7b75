// Bit, byte and conversion built-ins.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <variant>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "data/base64.hpp"
#include "expr/builtin_util.hpp"

namespace drelm {

namespace {

// Shared by the three binary operations; name only goes into the messages. Kinds are checked
// before lengths, and two empty operands pass with an empty result.
DataValue bitwise(Args args, BitOp how, std::string_view name) {
  if (!args[0].is_bytes() || !args[1].is_bytes()) fail(fmt::format("'{}' requires bytes", name));
  const std::string_view a = args[0].get_bytes();
  const std::string_view b = args[1].get_bytes();
  if (a.size() != b.size()) {
    fail(fmt::format("operands of '{}' must have the same lengths", name));
  }
  // A copy of the left operand, because combine_bytes writes its result into its first argument.
  std::string out(a);
  combine_bytes(out, b, how);
  return DataValue::bytes(std::string_view(out));
}

// Strings, arrays and objects are true when they are not empty.
bool json_truth(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return false;
    case nlohmann::json::value_t::boolean:
      return j.get<bool>();
    // The JSON library stores signed and unsigned integers under separate types, and its parser
    // uses the unsigned one for non-negative numbers, so both cases are needed.
    case nlohmann::json::value_t::number_integer:
      return j.get<std::int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned:
      return j.get<std::uint64_t>() != 0;
    case nlohmann::json::value_t::number_float:
      return true;
    case nlohmann::json::value_t::string:
      return !j.get_ref<const std::string&>().empty();
    default:
      return !j.empty();
  }
}

// The truth of every kind but Num (which to_bool and to_unity read differently).
bool truth(const DataValue& v) {
  switch (v.kind()) {
    case ValueKind::Null:
    case ValueKind::Bot:
      return false;
    case ValueKind::Bool:
      return v.get_bool();
    case ValueKind::Num:
      // NaN differs from 0.0 and is true; -0.0 equals 0.0 and is false.
      return v.is_int() ? v.get_int() != 0 : v.get_float() != 0.0;
    case ValueKind::Str:
      return !v.get_str().empty();
    case ValueKind::Bytes:
      return !v.get_bytes().empty();
    // A UUID is false only when all its bytes are zero.
    case ValueKind::Uuid: {
      for (std::uint8_t b : v.get_uuid().bytes) {
        if (b != 0) return true;
      }
      return false;
    }
    case ValueKind::Regex:
      return !v.regex_pattern().empty();
    case ValueKind::List:
    case ValueKind::Set:
      // get_list also gives the elements of a set.
      return !v.get_list().empty();
    case ValueKind::Vec:
      return true;
    case ValueKind::Json:
      return json_truth(v.get_json());
    case ValueKind::Validity:
      return v.get_validity().is_assert;
  }
  return false;
}

// Accepts one optional sign and then decimal digits up to the end; spaces, a point or a lone sign
// give nullopt.
std::optional<std::int64_t> parse_int_text(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // The magnitude is gathered unsigned because that of the smallest Int, 2^63, does not fit in a
  // signed one.
  std::uint64_t mag = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. mag * 10 + d fits
    // exactly when mag is at most (max - d) / 10, rounded down.
    if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    mag = mag * 10 + d;
  }
  if (neg) {
    // The negative side reaches one further than the positive: "-9223372036854775808" is accepted,
    // but the same digits without the sign are not.
    if (mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      return std::nullopt;
    }
    // Negation is done in unsigned arithmetic. For 2^63 it gives 2^63 again, which casts to the
    // smallest Int; negating a signed value could overflow there.
    return static_cast<std::int64_t>(0 - mag);
  }
  if (mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return static_cast<std::int64_t>(mag);
}

std::optional<double> parse_float_text(std::string_view s) {
  // The named constants are matched whole and with this exact case, before any sign is removed, so
  // "-PI" is not a number.
  if (s == "PI") return 3.141592653589793;
  if (s == "E") return 2.718281828459045;
  if (s == "NAN") return std::numeric_limits<double>::quiet_NaN();
  if (s == "INF") return std::numeric_limits<double>::infinity();
  if (s == "NEG_INF") return -std::numeric_limits<double>::infinity();
  bool neg = false;
  // from_chars takes a leading minus but no plus, so the sign is removed here and applied at the
  // end.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Without this test a second sign would slip through, as from_chars would read the rest of "+-1"
  // as -1. The parenthesis is refused because from_chars also accepts NaN written with a bracketed
  // suffix.
  if (s.empty() || s[0] == '+' || s[0] == '-' || s.find('(') != std::string_view::npos) {
    return std::nullopt;
  }
  double d = 0.0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  // The whole text must be consumed: for "1.5x" parsing stops at the x and the string is refused.
  // An out-of-range number still moves ptr past its digits, so it gets through to the next test.
  if (r.ptr != s.data() + s.size()) return std::nullopt;
  // In this case from_chars leaves d unchanged, so the value has to be chosen here.
  if (r.ec == std::errc::result_out_of_range) {
    // Correct rounding of a decimal beyond the range: infinity for a huge one, zero for a tiny
    // one, told apart by the power of ten of its first significant digit.
    d = leading_power_of_ten(s) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  // Applying the sign last covers zero and infinity too: "-0" gives -0.0 and "-1e999" gives
  // negative infinity.
  return neg ? -d : d;
}

}  // namespace

DataValue builtin_bit_and(Args args) { return bitwise(args, BitOp::And, "bit_and"); }
DataValue builtin_bit_or(Args args) { return bitwise(args, BitOp::Or, "bit_or"); }
DataValue builtin_bit_xor(Args args) { return bitwise(args, BitOp::Xor, "bit_xor"); }

DataValue builtin_bit_not(Args args) {
  if (!args[0].is_bytes()) fail("'bit_not' requires bytes");
  std::string out(args[0].get_bytes());
  // ~ works on a promoted int; the cast keeps the low eight bits.
  for (char& c : out) c = static_cast<char>(~c);
  return DataValue::bytes(std::string_view(out));
}

DataValue builtin_pack_bits(Args args) {
  if (!args[0].is_list() && !args[0].is_set()) fail("'pack_bits' requires list of booleans");
  const auto items = args[0].get_list();
  // Rounds up to whole bytes, so 9 booleans take 2. The zero fill supplies the padding bits, and
  // the loop only has to set the true ones.
  std::string out((items.size() + 7) / 8, '\0');
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (!items[k].is_bool()) fail("'pack_bits' requires list of booleans");
    // The first boolean is the highest bit of its byte: [true, false, true] gives 0x80 | 0x20 =
    // 0xA0, and index 9 sets 0x40 in the second byte.
    if (items[k].get_bool()) out[k / 8] = static_cast<char>(out[k / 8] | (0x80 >> (k % 8)));
  }
  return DataValue::bytes(std::string_view(out));
}

DataValue builtin_unpack_bits(Args args) {
  if (!args[0].is_bytes()) fail("'unpack_bits' requires bytes");
  // Eight values per byte: bound the result like every collection built from data.
  if (args[0].get_bytes().size() > static_cast<std::size_t>(kMaxBuiltCollection) / 8) {
    fail("'unpack_bits' result is too large");
  }
  // Passes the size in bytes of the coming list, eight values for each input byte, before the
  // memory is reserved. The bound above has already limited the count.
  watch_cancel(args[0].get_bytes().size() * 8 * sizeof(DataValue));
  std::vector<DataValue> out;
  out.reserve(args[0].get_bytes().size() * 8);
  for (std::uint8_t b : args[0].get_byte_span()) {
    // Goes from the highest bit to the lowest, the order builtin_pack_bits uses. The original
    // count is not stored, so three packed booleans come back as eight, the last five false.
    for (int bit = 7; bit >= 0; --bit) out.push_back(DataValue::boolean((b >> bit) & 1));
  }
  return DataValue::list(std::move(out));
}

DataValue builtin_to_bool(Args args) {
  const DataValue& v = args[0];
  if (v.is_float()) {
    // False only for a float that is integral and converts to 0 (0.0 and -0.0).
    const double f = v.get_float();
    // NaN is not equal to 0.0, so it converts to true.
    return DataValue::boolean(!(f == 0.0));
  }
  return DataValue::boolean(truth(v));
}

// Uses the same truth rules but returns Int 1 or 0, so an empty string or list gives 0.
DataValue builtin_to_unity(Args args) { return DataValue::from_int(truth(args[0]) ? 1 : 0); }

DataValue builtin_to_int(Args args) {
  const DataValue& v = args[0];
  switch (v.kind()) {
    case ValueKind::Null:
      return DataValue::from_int(0);
    case ValueKind::Bool:
      return DataValue::from_int(v.get_bool() ? 1 : 0);
    case ValueKind::Num:
      // An Int passes unchanged. Floats go through a helper because a plain cast of NaN or of a
      // value outside the Int range is undefined in C++.
      return v.is_int() ? v : DataValue::from_int(saturating_i64(v.get_float()));
    case ValueKind::Str: {
      // Only integer text is read, so "1.5" is an error here although Float 1.5 can be converted.
      const auto i = parse_int_text(v.get_str());
      if (!i) fail("The string cannot be interpreted as int");
      return DataValue::from_int(*i);
    }
    case ValueKind::Validity:
      return DataValue::from_int(v.get_validity().timestamp);
    default:
      fail("'to_int' does not recognize " + vtext(v));
  }
}

DataValue builtin_to_float(Args args) {
  const DataValue& v = args[0];
  switch (v.kind()) {
    case ValueKind::Null:
      return DataValue::from_float(0.0);
    case ValueKind::Bool:
      return DataValue::from_float(v.get_bool() ? 1.0 : 0.0);
    case ValueKind::Num:
      // Ints beyond 2^53 may be rounded to a neighbouring double.
      return DataValue::from_float(v.get_num().as_f64());
    case ValueKind::Str: {
      const auto f = parse_float_text(v.get_str());
      if (!f) fail("The string cannot be interpreted as float");
      return DataValue::from_float(*f);
    }
    // Validity ends up here too, although builtin_to_int turns it into its timestamp.
    default:
      fail("'to_float' does not recognize " + vtext(v));
  }
}

DataValue builtin_to_uuid(Args args) {
  // A UUID is returned as it is, so converting twice is harmless.
  if (args[0].is_uuid()) return args[0];
  if (!args[0].is_str()) fail("'to_uuid' requires a string");
  const auto u = UuidWrapper::parse(args[0].get_str());
  if (!u) fail("invalid UUID");
  return DataValue::uuid(*u);
}

DataValue builtin_encode_base64(Args args) {
  if (!args[0].is_bytes()) fail("'encode_base64' requires bytes");
  // Base64 writes four characters for three bytes. Dividing first leaves out an incomplete last
  // group, so 10 bytes are counted as 12 characters.
  watch_cancel(args[0].get_bytes().size() / 3 * 4);
  return DataValue::str(base64_encode(args[0].get_bytes()));
}

DataValue builtin_decode_base64(Args args) {
  if (!args[0].is_str()) fail("'decode_base64' requires strings");
  auto r = base64_decode(args[0].get_str());
  // The decoder returns either an error or the text. The error must be ruled out first, as
  // std::get throws when the variant holds the other type.
  if (std::holds_alternative<Base64Error>(r)) fail("Data is not properly encoded");
  return DataValue::bytes(std::string_view(std::get<std::string>(r)));
}

}  // namespace drelm
