#pragma once
// The reference-counted payloads behind DataValue and ShortStr. Payloads are immutable after
// construction: a value that shares one can never observe a change, so sharing is a deep copy.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drelm/value.hpp"

namespace drelm::detail {

struct HeapPayload {
  std::atomic<std::uint32_t> refs{1};
};

// A byte run stored right after its header (one allocation).
struct HeapBlob : HeapPayload {
  std::size_t size = 0;
  char* data() { return reinterpret_cast<char*>(this + 1); }
  const char* data() const { return reinterpret_cast<const char*>(this + 1); }

  static HeapBlob* make(const void* bytes, std::size_t n) {
    void* mem = ::operator new(sizeof(HeapBlob) + n);
    auto* b = ::new (mem) HeapBlob;
    b->size = n;
    if (n != 0) std::memcpy(b->data(), bytes, n);
    return b;
  }
  static void destroy(HeapBlob* b) {
    b->~HeapBlob();
    ::operator delete(static_cast<void*>(b));
  }
};

struct RegexBox : HeapPayload {
  std::string pattern;
  std::shared_ptr<const re2::RE2> compiled;
};

struct ListBox : HeapPayload {
  std::uint32_t nesting = 1;  // DataValue::nesting
  std::vector<DataValue> items;
};

struct VecBox : HeapPayload {
  Vector vec;
};

struct JsonBox : HeapPayload {
  std::uint32_t nesting = 0;  // DataValue::nesting
  nlohmann::json doc;
  std::string text;  // compact text, the identity of the document
};

}  // namespace drelm::detail
