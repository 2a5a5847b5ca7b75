/*
 * Reads JSON text in a single forward pass, with pos_ as the only cursor and no tree built unless
 * read_any is asked for one. Callers look at the next value with peek and then call the matching
 * reader; containers are entered with a begin call and left when next_element, next_key or
 * end_record_array meets the closing bracket. A stack of frames remembers whether a comma is due,
 * and a depth budget bounds the recursion. Faults are thrown with a line and column worked out
 * from the cursor, so where pos_ stands at a failure decides the reported position.
 */
#include "json/text_source.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/utf8.hpp"

namespace nusk::json {
namespace {

// The length of the longest prefix of `s` that is well-formed UTF-8.
std::size_t valid_utf8_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned cp;
    // The lead byte gives the sequence length and the top bits of the code point; a stray
    // continuation byte or one from 0xf8 up matches none of these.
    if ((c & 0xe0) == 0xc0) {
      len = 2, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4, cp = c & 0x07;
    } else {
      return i;
    }
    // A sequence cut off by the end of the run counts as broken from its lead byte.
    if (i + len > s.size()) return i;
    for (std::size_t k = 1; k < len; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return i;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Refuses overlong forms, surrogates and values past the Unicode range. The bytes C0 AF decode
    // to 0x2f, which fits in one byte, so they are not accepted as two.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return i;
    }
    i += len;
  }
  return i;
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

void TextSource::fail_at(std::size_t consumed, std::string message, ErrorKind kind) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  message +=
      " at line " + std::to_string(line) + " column " + std::to_string(consumed - line_start);
  throw ReadFault{std::move(message), kind, location()};
}

void TextSource::fail(std::string message, ErrorKind kind) {
  fail_at(pos_, std::move(message), kind);
}

// For a byte that was looked at but not consumed: it is counted in the position, whereas fail
// points at the last consumed byte. At the end of the text there is no such byte to add.
void TextSource::fail_peeked(std::string message) {
  fail_at(pos_ < text_.size() ? pos_ + 1 : pos_, std::move(message), ErrorKind::syntax);
}

int TextSource::peek_char() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    // The cast keeps bytes from 0x80 up positive, so none can be mistaken for the -1 that marks
    // the end.
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

Shape TextSource::peek() {
  int c = peek_char();
  switch (c) {
    case -1:
      // This call throws, so control does not run on into the string case.
      fail_peeked("EOF while parsing a value");
    case '"':
      return Shape::string;
    case 't':
    case 'f':
      return Shape::boolean;
    case 'n':
      return Shape::null;
    case '[':
      return Shape::array;
    case '{':
      return Shape::object;
    default:
      // The first byte alone decides the shape; whether the rest is well formed shows only when
      // the value is read.
      if (c == '-' || is_digit(c)) return Shape::number;
      fail_peeked("expected value");
  }
}

void TextSource::read_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) fail("EOF while parsing a value", ErrorKind::syntax);
    char c = text_[pos_++];
    if (c != expected) fail("expected ident", ErrorKind::syntax);
  }
}

void TextSource::read_null() {
  // Called to skip white space. The byte after it is consumed unchecked, so the caller must
  // already have seen Shape::null.
  peek();
  ++pos_;
  read_ident("ull");
}

bool TextSource::read_bool() {
  peek();
  char c = text_[pos_++];
  read_ident(c == 't' ? "rue" : "alse");
  return c == 't';
}

Number TextSource::read_number() {
  peek();
  std::size_t start = pos_;
  bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= text_.size()) fail("EOF while parsing a value", ErrorKind::syntax);
  char first = text_[pos_++];
  bool integral = true;
  bool overflow = false;
  std::uint64_t value = 0;
  if (first == '0') {
    // A leading zero must stand alone, so 01 is refused while 0 and 0.5 pass.
    if (pos_ < text_.size() && is_digit(text_[pos_])) fail_peeked("invalid number");
  } else if (is_digit(first)) {
    value = static_cast<std::uint64_t>(first - '0');
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tested before multiplying, as the product would wrap. From 1844674407370955161 a further 5
      // still fits and gives UINT64_MAX, but a 6 does not. After an overflow the loop goes on only
      // to find the end of the digits; value is then ignored and the number is read as floating.
      if (value > (UINT64_MAX - d) / 10) overflow = true;
      value = value * 10 + d;
      ++pos_;
    }
  } else {
    fail("invalid number", ErrorKind::syntax);
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    integral = false;
    ++pos_;
    if (pos_ >= text_.size()) fail_peeked("EOF while parsing a value");
    if (!is_digit(text_[pos_])) fail_peeked("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size()) fail("EOF while parsing a value", ErrorKind::syntax);
    if (!is_digit(text_[pos_++])) fail("invalid number", ErrorKind::syntax);
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  Number n;
  if (integral && !overflow) {
    if (!negative) {
      n.kind = Number::Kind::unsigned_int;
      n.u = value;
      return n;
    }
    // The negative range reaches one further than the positive, and that magnitude cannot be
    // negated as an int64, hence INT64_MIN by name. Anything below it falls through to floating.
    // -0 ends up here as a signed 0.
    if (value <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      n.kind = Number::Kind::signed_int;
      n.i = value == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                               : -static_cast<std::int64_t>(value);
      return n;
    }
  }
  n.kind = Number::Kind::floating;
  const char* begin = text_.data() + start;
  auto [end, ec] = std::from_chars(begin, text_.data() + pos_, n.f);
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is refused.
    std::string digits(begin, static_cast<std::size_t>(text_.data() + pos_ - begin));
    // from_chars reports too large and too small with the same code, so strtod tells them apart:
    // 1e400 gives infinity and is refused, 1e-400 gives 0. It needs the terminated copy because
    // text_ goes on past the number.
    double v = std::strtod(digits.c_str(), nullptr);
    if (std::isinf(v)) fail("number out of range", ErrorKind::syntax);
    n.f = v;
  } else if (ec != std::errc() || end != text_.data() + pos_) {
    fail("invalid number", ErrorKind::syntax);
  }
  return n;
}

// Starts just after the u and shifts in four bits per digit: 00e9 gives 14, then 14 * 16 + 9 =
// 233.
unsigned TextSource::read_hex4() {
  unsigned v = 0;
  for (int k = 0; k < 4; ++k) {
    if (pos_ >= text_.size()) fail("EOF while parsing a string", ErrorKind::syntax);
    char c = text_[pos_++];
    v <<= 4;
    if (is_digit(c)) {
      v |= static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<unsigned>(c - 'A' + 10);
    } else {
      fail("invalid escape", ErrorKind::syntax);
    }
  }
  return v;
}

// Appends to out without clearing it, and expects pos_ on the opening quote.
void TextSource::read_string_into(std::string& out) {
  ++pos_;  // the opening quote
  for (;;) {
    std::size_t run = pos_;
    while (run < text_.size()) {
      auto c = static_cast<unsigned char>(text_[run]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++run;
    }
    // Plain stretches are checked and copied whole. The bytes that end a stretch are ASCII, which
    // never occurs inside a multi-byte sequence, so the cut cannot split a valid character.
    if (std::size_t ok = valid_utf8_prefix(text_.substr(pos_, run - pos_)); ok < run - pos_) {
      pos_ += ok + 1;  // the fault is placed at the first byte that breaks the encoding
      fail("invalid unicode code point", ErrorKind::syntax);
    }
    out.append(text_, pos_, run - pos_);
    pos_ = run;
    if (pos_ >= text_.size()) fail("EOF while parsing a string", ErrorKind::syntax);
    auto c = static_cast<unsigned char>(text_[pos_++]);
    if (c == '"') return;
    if (c < 0x20) {
      fail("control character (\\u0000-\\u001F) found while parsing a string", ErrorKind::syntax);
    }
    // A backslash escape.
    if (pos_ >= text_.size()) fail("EOF while parsing a string", ErrorKind::syntax);
    char e = text_[pos_++];
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        unsigned cp = read_hex4();
        // A trailing surrogate without the leading one before it is no character.
        if (cp >= 0xdc00 && cp <= 0xdfff) fail("invalid unicode code point", ErrorKind::syntax);
        // Characters beyond 0xffff are escaped as two halves, so a leading half must be followed
        // directly by another escape.
        if (cp >= 0xd800 && cp <= 0xdbff) {
          if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            if (pos_ >= text_.size()) fail("EOF while parsing a string", ErrorKind::syntax);
            fail_peeked("unexpected end of hex escape");
          }
          pos_ += 2;
          unsigned low = read_hex4();
          if (low < 0xdc00 || low > 0xdfff) {
            fail("lone leading surrogate in hex escape", ErrorKind::syntax);
          }
          // Each half carries ten bits: for d83d and de00 this is 0x10000 + 0xf400 + 0x200 =
          // 0x1f600.
          cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        fail("invalid escape", ErrorKind::syntax);
    }
  }
}

std::string TextSource::read_string() {
  peek();
  std::string out;
  read_string_into(out);
  return out;
}

void TextSource::enter_container(bool array) {
  // The budget is spent before the bracket is consumed, so the fault points at the bracket that
  // went too deep. leave_container gives the level back, which makes this a limit on nesting and
  // not on the number of containers.
  if (--remaining_depth_ == 0) fail_peeked("recursion limit exceeded");
  ++pos_;
  frames_.push_back({array});
}

void TextSource::leave_container() {
  ++pos_;  // the closing bracket
  frames_.pop_back();
  ++remaining_depth_;
}

void TextSource::begin_array() {
  peek();
  enter_container(true);
}

bool TextSource::next_element() {
  Frame& frame = frames_.back();
  int c = peek_char();
  if (c == ']') {
    // This pops the frame that the reference above names, so frame must not be used afterwards.
    leave_container();
    return false;
  }
  if (c == -1) fail_peeked("EOF while parsing a list");
  // No comma is due before the first element. In [,1] this still returns true, and the comma is
  // then refused when the element itself is peeked.
  if (frame.first) {
    frame.first = false;
    return true;
  }
  if (c != ',') fail_peeked("expected `,` or `]`");
  ++pos_;
  c = peek_char();
  if (c == ']') fail_peeked("trailing comma");
  if (c == -1) fail_peeked("EOF while parsing a value");
  return true;
}

void TextSource::end_record_array() {
  int c = peek_char();
  if (c == ']') {
    leave_container();
    return;
  }
  if (c == ',') {
    // Steps over the comma to place the fault on what follows: for a record of two fields, [1,2,3]
    // is refused at the 3.
    ++pos_;
    if (peek_char() == ']') fail_peeked("trailing comma");
    fail_peeked("trailing characters");
  }
  if (c == -1) fail_peeked("EOF while parsing a list");
  fail_peeked("trailing characters");
}

void TextSource::begin_object() {
  peek();
  enter_container(false);
}

bool TextSource::next_key(std::string& key) {
  Frame& frame = frames_.back();
  int c = peek_char();
  if (c == '}') {
    leave_container();
    return false;
  }
  if (c == -1) fail_peeked("EOF while parsing an object");
  if (frame.first) {
    frame.first = false;
  } else {
    if (c != ',') fail_peeked("expected `,` or `}`");
    ++pos_;
    c = peek_char();
  }
  if (c == '"') {
    // The caller reuses one string for its keys, and read_string_into only appends.
    key.clear();
    read_string_into(key);
    return true;
  }
  if (c == '}') fail_peeked("trailing comma");
  if (c == -1) fail_peeked("EOF while parsing a value");
  fail_peeked("key must be a string");
}

void TextSource::enter_value() {
  int c = peek_char();
  if (c == ':') {
    ++pos_;
    return;
  }
  if (c == -1) fail_peeked("EOF while parsing an object");
  fail_peeked("expected `:`");
}

nlohmann::json TextSource::read_any() {
  switch (peek()) {
    case Shape::null:
      read_null();
      return nullptr;
    case Shape::boolean:
      return read_bool();
    case Shape::number: {
      Number n = read_number();
      // Keeping the integer kinds apart preserves values that a double would round.
      if (n.kind == Number::Kind::unsigned_int) return n.u;
      if (n.kind == Number::Kind::signed_int) return n.i;
      return n.f;
    }
    case Shape::string:
      return read_string();
    case Shape::array: {
      auto out = nlohmann::json::array();
      begin_array();
      while (next_element()) out.push_back(read_any());
      return out;
    }
    case Shape::object: {
      auto out = nlohmann::json::object();
      begin_object();
      std::string key;
      while (next_key(key)) {
        enter_value();
        out[key] = read_any();  // a repeated key keeps its last value
      }
      return out;
    }
  }
  return nullptr;
}

// Runs the same readers as a real read, so malformed JSON under an unknown key is still a fault.
void TextSource::skip_value() {
  switch (peek()) {
    case Shape::null:
      read_null();
      return;
    case Shape::boolean:
      read_bool();
      return;
    case Shape::number:
      read_number();
      return;
    case Shape::string: {
      std::string ignored;
      read_string_into(ignored);
      return;
    }
    case Shape::array:
      begin_array();
      while (next_element()) skip_value();
      return;
    case Shape::object: {
      begin_object();
      std::string key;
      while (next_key(key)) {
        enter_value();
        skip_value();
      }
      return;
    }
  }
}

void TextSource::fail_record(std::string message, bool open) {
  if (open && !frames_.empty()) {
    int c = peek_char();
    // Steps over the closing bracket if it comes next, so that the position takes it in; otherwise
    // the position stays before the next byte.
    if (c == (frames_.back().array ? ']' : '}')) ++pos_;
  }
  fail(std::move(message), ErrorKind::data);
}

void TextSource::expect_end() {
  // Only white space may remain; in {} x the fault points at the x.
  if (peek_char() != -1) fail_peeked("trailing characters");
}

}  // namespace nusk::json
