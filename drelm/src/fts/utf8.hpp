#pragma once
// UTF-8 helpers of the text analysers, over the expression area's decoder and encoder.
#include <cstddef>
#include <string_view>

#include "expr/builtin_util.hpp"

namespace drelm::utf8 {

using ::drelm::append_utf8;
using ::drelm::utf8_next;

inline bool is_ascii(std::string_view s) {
  for (char ch : s) {
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  }
  return true;
}

}  // namespace drelm::utf8
