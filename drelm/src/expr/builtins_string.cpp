// Text built-ins: joining, case mapping, trimming, tests, characters, slicing, normalisation,
// Traditional-to-Simplified conversion and the text of any value. Characters are Unicode scalar
// values; case mapping and normalisation are ICU's, without locale tailoring.
#include <memory>
#include <mutex>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <nlohmann/json.hpp>
#include <opencc/SimpleConverter.hpp>

#include "expr/builtin_json.hpp"
#include "expr/builtin_util.hpp"

namespace drelm {

namespace {

std::string to_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

icu::UnicodeString from_utf8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

// Byte offset where the leading run of White_Space characters ends.
std::size_t ws_prefix(std::string_view s) {
  // The trial index j decodes one character ahead and i follows only if that character was white
  // space, so the first other character isn't counted. For "  a b " the result is 2.
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    if (!u_isUWhiteSpace(static_cast<UChar32>(utf8_next(s, j)))) break;
    i = j;
  }
  return i;
}

// Byte offset where the trailing run of White_Space characters begins.
std::size_t ws_suffix(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Step back over UTF-8 continuation bytes (10xxxxxx) to the lead byte, because only from there
    // can the character be decoded. For "x" followed by U+3000, of 4 bytes in all, start goes from
    // 3 to 1 and end becomes 1.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t j = start;
    if (!u_isUWhiteSpace(static_cast<UChar32>(utf8_next(s, j)))) break;
    end = start;
  }
  return end;
}

// Byte offset of character `n` (or the end when the text is shorter).
std::size_t char_offset(std::string_view s, std::int64_t n) {
  // Both conditions are needed: k counts characters, and i stops at the end of the text, so a too
  // large n gives s.size() instead of reading past it.
  std::size_t i = 0;
  for (std::int64_t k = 0; k < n && i < s.size(); ++k) utf8_next(s, i);
  return i;
}

}  // namespace

DataValue builtin_concat(Args args) {
  // The first argument picks the kind of join and the others must fit it. It is read unchecked, so
  // the caller must pass at least one argument.
  const DataValue& first = args[0];
  if (first.is_str()) {
    std::string out;
    for (const DataValue& v : args) {
      if (!v.is_str()) fail("'concat' requires strings, or lists");
      // The size the result is about to reach is reported before the append, so a cancelled query
      // stops before the large buffer is built.
      watch_cancel(out.size() + v.get_str().size());
      out.append(v.get_str());
    }
    return DataValue::str(out);
  }
  if (first.is_list() || first.is_set()) {
    // Lists and sets may be mixed and the result is a list, so repeated items stay: [1, 2] joined
    // with [2] gives [1, 2, 2].
    std::vector<DataValue> out;
    for (const DataValue& v : args) {
      if (!v.is_list() && !v.is_set()) fail("'concat' requires strings, or lists");
      const auto items = v.get_list();
      watch_cancel((out.size() + items.size()) * sizeof(DataValue));
      out.insert(out.end(), items.begin(), items.end());
    }
    return DataValue::list(std::move(out));
  }
  if (first.is_json()) {
    // Starting from null lets the first argument go through the same merge as the rest. Nested
    // objects are merged and arrays joined, while values of different kinds replace what was
    // there: {"a": 1} and then [1] gives [1].
    nlohmann::json acc = nullptr;
    for (const DataValue& v : args) {
      if (!v.is_json()) fail("'concat' requires strings, lists, or JSON objects");
      json_deep_merge(acc, v.get_json());
    }
    return DataValue::json(std::move(acc));
  }
  fail("'concat' requires strings, lists, or JSON objects");
}

DataValue builtin_lowercase(Args args) {
  if (!args[0].is_str()) fail("'lowercase' requires strings");
  icu::UnicodeString u = from_utf8(args[0].get_str());
  // The whole text is mapped in one call because the result can depend on the neighbours: a
  // capital sigma at the end of a word becomes the final form, not the ordinary one.
  u.toLower(icu::Locale::getRoot());
  return DataValue::str(to_utf8(u));
}

DataValue builtin_uppercase(Args args) {
  if (!args[0].is_str()) fail("'uppercase' requires strings");
  icu::UnicodeString u = from_utf8(args[0].get_str());
  // The result can be longer than the input, as "straße" becomes "STRASSE", so a mapping in place,
  // character by character, would not do.
  u.toUpper(icu::Locale::getRoot());
  return DataValue::str(to_utf8(u));
}

DataValue builtin_trim(Args args) {
  if (!args[0].is_str()) fail("'trim' requires strings");
  const std::string_view s = args[0].get_str();
  const std::size_t a = ws_prefix(s);
  // Text of white space alone ends here. ws_suffix would give 0 for it, less than a, and the
  // unsigned subtraction below would wrap around.
  if (a == s.size()) return DataValue::str("");
  return DataValue::str(s.substr(a, ws_suffix(s) - a));
}

DataValue builtin_trim_start(Args args) {
  if (!args[0].is_str()) fail("'trim_start' requires strings, got " + vtext(args[0]));
  const std::string_view s = args[0].get_str();
  return DataValue::str(s.substr(ws_prefix(s)));
}

DataValue builtin_trim_end(Args args) {
  if (!args[0].is_str()) fail("'trim_end' requires strings");
  const std::string_view s = args[0].get_str();
  return DataValue::str(s.substr(0, ws_suffix(s)));
}

namespace {

// Both arguments must be of the same kind, and text against bytes fails with the caller's message.
// The test runs on raw bytes in both cases, which for UTF-8 text gives the same answer as
// comparing whole characters.
template <class Test>
DataValue affix_test(Args args, const char* message, Test test) {
  const DataValue& a = args[0];
  const DataValue& b = args[1];
  if (a.is_str() && b.is_str()) return DataValue::boolean(test(a.get_str(), b.get_str()));
  if (a.is_bytes() && b.is_bytes()) return DataValue::boolean(test(a.get_bytes(), b.get_bytes()));
  fail(message);
}

}  // namespace

DataValue builtin_starts_with(Args args) {
  return affix_test(args, "'starts_with' requires strings or bytes",
                    [](std::string_view s, std::string_view p) { return s.starts_with(p); });
}

DataValue builtin_ends_with(Args args) {
  return affix_test(args, "'ends_with' requires strings or bytes",
                    [](std::string_view s, std::string_view p) { return s.ends_with(p); });
}

DataValue builtin_str_includes(Args args) {
  if (!args[0].is_str() || !args[1].is_str()) fail("'str_includes' requires strings");
  // An empty needle is found at position 0, so it counts as included in any text, even an empty
  // one.
  return DataValue::boolean(args[0].get_str().find(args[1].get_str()) != std::string_view::npos);
}

DataValue builtin_chars(Args args) {
  if (!args[0].is_str()) fail("'chars' requires strings");
  const std::string_view s = args[0].get_str();
  watch_cancel(s.size() * sizeof(DataValue));  // a value per character, at worst per byte
  std::vector<DataValue> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    utf8_next(s, i);
    // utf8_next has moved i past one character, so start to i is exactly its bytes. A combining
    // mark becomes an item of its own, apart from its base letter.
    out.push_back(DataValue::str(s.substr(start, i - start)));
  }
  return DataValue::list(std::move(out));
}

DataValue builtin_from_substrings(Args args) {
  if (!args[0].is_list() && !args[0].is_set()) fail("'from_substring' requires a list of strings");
  std::string out;
  for (const DataValue& v : args[0].get_list()) {
    if (!v.is_str()) fail("'from_substring' requires a list of strings");
    // The check comes before the append for the same reason as in builtin_concat: many small
    // pieces can add up to a large text.
    watch_cancel(out.size() + v.get_str().size());
    out.append(v.get_str());
  }
  return DataValue::str(out);
}

DataValue builtin_slice_string(Args args) {
  if (!args[0].is_str()) fail("first argument to 'slice_string' mut be a string");
  // A float with a whole value counts as an integer, so 1.0 is accepted and 1.5 is refused.
  const auto start = integer_arg(args[1]);
  if (!start) fail("second argument to 'slice_string' mut be an integer");
  if (*start < 0) fail("second argument to 'slice_string' mut be a positive integer");
  const auto end = integer_arg(args[2]);
  if (!end) fail("third argument to 'slice_string' mut be an integer");
  // Since start is not negative by now, this check also rules out a negative end. Equal bounds
  // pass and give an empty string.
  if (*end < *start) {
    fail(
        "third argument to 'slice_string' mut be a positive integer greater than the second "
        "argument");
  }
  const std::string_view s = args[0].get_str();
  const std::size_t a = char_offset(s, *start);
  // The second count starts at a, so the text before the slice is not walked twice. For "héllo"
  // from 1 to 3, a is 1 and the two characters take 3 bytes, so b is 4. A start beyond the text
  // makes a and b both its size, and the slice is empty.
  const std::size_t b = a + char_offset(s.substr(a), *end - *start);
  return DataValue::str(s.substr(a, b - a));
}

DataValue builtin_unicode_normalize(Args args) {
  if (!args[0].is_str() || !args[1].is_str()) fail("'unicode_normalize' requires strings");
  // The form is compared exactly, in lower case, so "NFC" is reported as unknown.
  const std::string_view form = args[1].get_str();
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns these shared instances, so the pointer must not be deleted.
  const icu::Normalizer2* n = nullptr;
  if (form == "nfc")
    n = icu::Normalizer2::getNFCInstance(status);
  else if (form == "nfd")
    n = icu::Normalizer2::getNFDInstance(status);
  else if (form == "nfkc")
    n = icu::Normalizer2::getNFKCInstance(status);
  else if (form == "nfkd")
    n = icu::Normalizer2::getNFKDInstance(status);
  else
    fail("unknown normalization " + std::string(form) + " for 'unicode_normalize'");
  if (U_FAILURE(status) || n == nullptr) fail("'unicode_normalize' is unavailable");
  const icu::UnicodeString out = n->normalize(from_utf8(args[0].get_str()), status);
  if (U_FAILURE(status)) fail("'unicode_normalize' failed");
  return DataValue::str(to_utf8(out));
}

namespace {

// The converter is loaded once, on first use, and shared; conversion only reads it.
const opencc::SimpleConverter& t2s_converter() {
  static std::once_flag once;
  static std::unique_ptr<opencc::SimpleConverter> converter;
  static std::string error;
  // The exception is caught inside the lambda, so call_once counts the call as done even when
  // loading fails. Later calls don't try again but report the saved error. If the exception
  // escaped, the next caller would run the load again.
  std::call_once(once, [] {
    try {
      converter = std::make_unique<opencc::SimpleConverter>("t2s.json");
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  if (!converter) fail("'t2s' cannot load its conversion tables: " + error);
  return *converter;
}

}  // namespace

DataValue builtin_t2s(Args args) {
  // Values other than strings pass through unchanged instead of failing, so 5 stays 5.
  if (!args[0].is_str()) return args[0];
  const std::string_view s = args[0].get_str();
  return DataValue::str(t2s_converter().Convert(s.data(), s.size()));
}

DataValue builtin_to_string(Args args) { return DataValue::str(builtin_value_to_text(args[0])); }

}  // namespace drelm
