#pragma once
// Helpers of this folder's byte-exact tests.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "data/msgpack.hpp"
#include "data/test_hex.hpp"
#include "drelm/error.hpp"

namespace drelm::test {

// Bytes from a notation of hex bytes and 'quoted texts' separated by blanks:
// "81 A5 'Apply' 92" is 0x81 0xA5 A p p l y 0x92.
inline std::string B(std::string_view notation) {
  std::string out;
  std::size_t i = 0;
  while (i < notation.size()) {
    char c = notation[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '\'') {
      std::size_t end = notation.find('\'', i + 1);
      if (end == std::string_view::npos) throw std::invalid_argument("unterminated text");
      out.append(notation.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      out += unhex(notation.substr(i, 2));
      i += 2;
    }
  }
  return out;
}

// The bytes `write` appends to an empty buffer in the array form or the map form.
inline std::string written(const std::function<void(MsgpackWriter&)>& write, bool map) {
  std::string out;
  MsgpackWriter w(out, map);
  write(w);
  return out;
}

// The message of the ErrorReport that `f` throws, or "no error".
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ErrorReport& e) {
    return e.message();
  }
  return "no error";
}

// Reads `bytes` with `read` and checks that the reader stopped at their end.
template <class T>
T read_all(std::string_view bytes, const std::function<T(MsgpackReader&)>& read) {
  MsgpackReader r(bytes);
  T value = read(r);
  EXPECT_TRUE(r.at_end()) << hex(r.rest());
  return value;
}

// The message with which reading `bytes` fails.
template <class T>
std::string read_error(std::string_view bytes, const std::function<T(MsgpackReader&)>& read) {
  return error_of([&] {
    MsgpackReader r(bytes);
    read(r);
  });
}

// A record, its array-form bytes and its map-form bytes (empty: map form not checked).
template <class T>
struct FormCase {
  std::string name;
  T value;
  std::string array_form;
  std::string map_form;
};

// Checks each case's two forms byte for byte and that both read back to the value.
template <class T, class Eq = std::equal_to<T>>
void check_forms(const std::vector<FormCase<T>>& cases,
                 const std::function<void(const T&, MsgpackWriter&)>& write,
                 const std::function<T(MsgpackReader&)>& read, Eq eq = {}) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto write_value = [&](MsgpackWriter& w) { write(c.value, w); };
    EXPECT_EQ(hex(written(write_value, false)), hex(c.array_form));
    EXPECT_TRUE(eq(read_all<T>(c.array_form, read), c.value));
    std::string map_form = c.map_form.empty() ? written(write_value, true) : c.map_form;
    if (!c.map_form.empty()) {
      EXPECT_EQ(hex(written(write_value, true)), hex(c.map_form));
    }
    EXPECT_TRUE(eq(read_all<T>(map_form, read), c.value));
  }
}

// Inputs that read as `value`, and inputs that fail with a message.
template <class T>
struct ReadCase {
  std::string bytes;
  std::string error;  // empty: reads as `value`
  T value{};
};

template <class T, class Eq = std::equal_to<T>>
void check_reads(const std::vector<ReadCase<T>>& cases,
                 const std::function<T(MsgpackReader&)>& read, Eq eq = {}) {
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.bytes));
    if (c.error.empty()) {
      EXPECT_TRUE(eq(read_all<T>(c.bytes, read), c.value));
    } else {
      EXPECT_EQ(read_error<T>(c.bytes, read), c.error);
    }
  }
}

}  // namespace drelm::test
