/*
 * Parses JSON text into an nlohmann::json value by recursive descent and reports failures with
 * line and column. The public function runs a Reader, whose value() picks a parser from the next
 * byte; arrays and objects call value() again with a greater depth. All parsers share the cursor
 * i_: each starts on the first byte of its item and leaves the cursor just past the last.
 * Whitespace is skipped by the callers, not by value(). A failure throws a Fault, which unwinds
 * the whole parse and becomes the error string.
 */
#include "expr/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "data/json_text.hpp"
#include "expr/builtin_util.hpp"

namespace drelm {

namespace {

// Bounds the recursion. The outermost container is entered at depth 0 and tests 1 against the
// limit, so 127 nested containers are accepted and the 128th fails.
constexpr int kMaxDepth = 127;

// Caught in read_json_text, so it does not leave this reader's public function.
struct Fault {
  std::string message;
};

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  nlohmann::json document() {
    skip_ws();
    nlohmann::json v = value(0);
    skip_ws();
    if (i_ < s_.size()) fail_at_peek("trailing characters");
    return v;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;

  // Line and column of the byte count `pos` (column: bytes since the line's start).
  [[noreturn]] void fail_pos(std::string_view what, std::size_t pos) {
    std::size_t line = 1, start = 0;
    for (std::size_t k = 0; k < pos && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        start = k + 1;
      }
    }
    throw Fault{fmt::format("{} at line {} column {}", what, line, pos - start)};
  }
  [[noreturn]] void fail_at_peek(std::string_view what) {
    // The cursor is still on the offending byte, so one is added to count it; the clamp keeps the
    // count within the text.
    fail_pos(what, std::min(i_ + 1, s_.size()));
  }
  [[noreturn]] void fail_eof(std::string_view what) { fail_pos(what, s_.size()); }

  void skip_ws() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }

  nlohmann::json value(int depth) {
    if (i_ >= s_.size()) fail_eof("EOF while parsing a value");
    const char c = s_[i_];
    switch (c) {
      case '[':
        return array(depth);
      case '{':
        return object(depth);
      case '"':
        return nlohmann::json(string());
      case 't':
        return ident("true", nlohmann::json(true));
      case 'f':
        return ident("false", nlohmann::json(false));
      case 'n':
        return ident("null", nlohmann::json(nullptr));
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        fail_at_peek("expected value");
    }
  }

  // Matching byte by byte puts the error at the first difference: "trux" fails at column 4, while
  // "tru" is an end-of-input error. What follows the word is left to the caller, so "truex" yields
  // true and then fails as trailing characters.
  nlohmann::json ident(std::string_view word, nlohmann::json v) {
    for (char w : word) {
      if (i_ >= s_.size()) fail_eof("EOF while parsing a value");
      if (s_[i_] != w) fail_at_peek("expected ident");
      ++i_;
    }
    return v;
  }

  nlohmann::json number() {
    const std::size_t start = i_;
    if (s_[i_] == '-') ++i_;
    if (i_ >= s_.size()) fail_eof("EOF while parsing a value");
    if (s_[i_] == '0') {
      ++i_;
      // A leading zero must stand alone: "0" and "0.5" pass, "01" does not.
      if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') fail_at_peek("invalid number");
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    } else {
      fail_at_peek("invalid number");
    }
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      // At least one digit has to follow the point, so "1." is an error.
      if (i_ >= s_.size()) fail_eof("EOF while parsing a value");
      if (s_[i_] < '0' || s_[i_] > '9') fail_at_peek("invalid number");
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) fail_eof("EOF while parsing a value");
      if (s_[i_] < '0' || s_[i_] > '9') fail_at_peek("invalid number");
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    const std::string_view text = s_.substr(start, i_ - start);
    // Integers keep full precision where they fit: signed 64-bit with a minus sign, unsigned
    // 64-bit without. One that does not fit falls through to the double below, so
    // 18446744073709551616 becomes a floating-point number.
    if (!is_float) {
      if (text[0] == '-') {
        std::int64_t v = 0;
        const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return nlohmann::json(v);
      } else {
        std::uint64_t v = 0;
        const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return nlohmann::json(v);
      }
    }
    double d = 0.0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    // from_chars gives the same error for too large and too small and leaves `d` unset, so the
    // magnitude has to be judged from the digits. 1e400 is refused, while -1e-400 becomes negative
    // zero.
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is out of range.
      const std::string_view digits = text[0] == '-' ? text.substr(1) : text;
      if (leading_power_of_ten(digits) > 0) fail_pos("number out of range", i_);
      d = text[0] == '-' ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || !std::isfinite(d)) {
      // The number has already been consumed, so i_ itself is the count up to its last byte and
      // needs no extra one.
      fail_pos("number out of range", i_);
    }
    return nlohmann::json(d);
  }

  // Expects the cursor just past the "u" and leaves it after the fourth digit.
  std::uint32_t hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) fail_eof("EOF while parsing a string");
      const char c = s_[i_];
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        fail_at_peek("invalid escape");
      // Each digit moves the earlier ones up four bits: 00e9 ends as 14 * 16 + 9 = 233. Four
      // digits reach at most 0xFFFF.
      v = v * 16 + static_cast<std::uint32_t>(d);
      ++i_;
    }
    return v;
  }

  std::string string() {
    ++i_;  // opening quote
    std::string out;
    while (true) {
      if (i_ >= s_.size()) fail_eof("EOF while parsing a string");
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return out;
      }
      // The cast matters where char is signed: bytes from 0x80 up would be negative and be refused
      // as control characters.
      if (static_cast<unsigned char>(c) < 0x20) {
        fail_at_peek("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c != '\\') {
        out.push_back(c);
        ++i_;
        continue;
      }
      ++i_;
      if (i_ >= s_.size()) fail_eof("EOF while parsing a string");
      // The escape letter is consumed at once, which is why the errors after it use fail_pos with
      // i_ instead of fail_at_peek.
      const char e = s_[i_++];
      if (std::optional<char> simple = json_escape_char(e)) {
        out.push_back(*simple);
        continue;
      }
      if (e != 'u') fail_pos("invalid escape", i_);
      std::uint32_t cp = hex4();
      if (cp >= 0xD800 && cp < 0xDC00) {
        if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
          fail_pos("lone leading surrogate in hex escape", i_);
        }
        i_ += 2;
        const std::uint32_t lo = hex4();
        if (lo < 0xDC00 || lo >= 0xE000) fail_pos("lone leading surrogate in hex escape", i_);
        // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      } else if (cp >= 0xDC00 && cp < 0xE000) {
        // A trailing surrogate with no leading one before it stands for no character.
        fail_pos("invalid unicode code point", i_);
      }
      append_utf8(out, cp);
    }
  }

  nlohmann::json array(int depth) {
    // Tested before the bracket is consumed, so the error points at the bracket that goes too
    // deep.
    if (depth + 1 > kMaxDepth) fail_at_peek("recursion limit exceeded");
    ++i_;
    nlohmann::json arr = nlohmann::json::array();
    skip_ws();
    if (i_ >= s_.size()) fail_eof("EOF while parsing a list");
    if (s_[i_] == ']') {
      ++i_;
      return arr;
    }
    while (true) {
      arr.push_back(value(depth + 1));
      skip_ws();
      if (i_ >= s_.size()) fail_eof("EOF while parsing a list");
      if (s_[i_] == ']') {
        ++i_;
        return arr;
      }
      if (s_[i_] != ',') fail_at_peek("expected `,` or `]`");
      ++i_;
      skip_ws();
      if (i_ >= s_.size()) fail_eof("EOF while parsing a value");
      // Without this test value() would report "expected value" for the bracket. "[1,]" fails here
      // at column 4.
      if (s_[i_] == ']') fail_at_peek("trailing comma");
    }
  }

  nlohmann::json object(int depth) {
    if (depth + 1 > kMaxDepth) fail_at_peek("recursion limit exceeded");
    ++i_;
    nlohmann::json obj = nlohmann::json::object();
    skip_ws();
    if (i_ >= s_.size()) fail_eof("EOF while parsing an object");
    if (s_[i_] == '}') {
      ++i_;
      return obj;
    }
    while (true) {
      if (i_ >= s_.size()) fail_eof("EOF while parsing an object");
      if (s_[i_] != '"') fail_at_peek("key must be a string");
      std::string key = string();
      skip_ws();
      if (i_ >= s_.size()) fail_eof("EOF while parsing an object");
      if (s_[i_] != ':') fail_at_peek("expected `:`");
      ++i_;
      skip_ws();
      // A repeated key overwrites the earlier value, so the last one wins. The default nlohmann
      // object sorts its keys, so their order in the text is not kept.
      obj[key] = value(depth + 1);
      skip_ws();
      if (i_ >= s_.size()) fail_eof("EOF while parsing an object");
      if (s_[i_] == '}') {
        ++i_;
        return obj;
      }
      if (s_[i_] != ',') fail_at_peek("expected `,` or `}`");
      ++i_;
      skip_ws();
      if (i_ >= s_.size()) fail_eof("EOF while parsing a value");
      if (s_[i_] == '}') fail_at_peek("trailing comma");
    }
  }
};

}  // namespace

// Only Fault is turned into an error result; other exceptions, such as running out of memory, pass
// through to the caller.
std::expected<nlohmann::json, std::string> read_json_text(std::string_view text) {
  try {
    return Reader(text).document();
  } catch (const Fault& f) {
    return std::unexpected(f.message);
  }
}

}  // namespace drelm
