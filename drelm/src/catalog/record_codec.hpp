#pragma once
// The record layer of the catalogue's MessagePack forms, on top of the engine's writer and pull
// reader (data/msgpack.hpp).
//
// Writing: a record is an array of its fields in declaration order, or, when the writer's
// `struct_as_map` is on, a map from field name to value in the same order. Every record, list,
// tuple and map written takes one level of the writer's depth budget, exactly as the reader
// counts them, so nothing is written that the reader could not read back. `write_atomically`
// leaves the buffer as it was when a write fails.
//
// Reading: every record reader accepts both forms (and a bin item as the array of its bytes),
// skips unknown map keys with their values, refuses a field given twice ("duplicate field `f`")
// and, after the whole map, reports the first missing required field ("missing field `f`");
// optional fields that are missing read as absent. Every record, list, tuple and map read takes
// one level of the reader's nesting budget ("depth limit exceeded" beyond 1023); the one-entry
// map around an enumeration's content takes none. All failures are thrown ErrorReports carrying
// the reader's text.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "data/msgpack.hpp"

namespace drelm {

// ---- writing

// Opens one record: takes a depth level, writes the header; `field` writes the name in map form.
class RecordOut {
 public:
  RecordOut(MsgpackWriter& w, std::size_t fields);
  ~RecordOut() { w_.leave(); }
  RecordOut(const RecordOut&) = delete;
  RecordOut& operator=(const RecordOut&) = delete;

  MsgpackWriter& field(std::string_view name);

 private:
  MsgpackWriter& w_;
};

// Opens one list or tuple (an array header of `n`) or one map; takes a depth level.
class ArrayOut {
 public:
  ArrayOut(MsgpackWriter& w, std::size_t n, bool map = false);
  ~ArrayOut() { w_.leave(); }
  ArrayOut(const ArrayOut&) = delete;
  ArrayOut& operator=(const ArrayOut&) = delete;

 private:
  MsgpackWriter& w_;
};

// write_atomically (data/msgpack.hpp) guards each whole write.

// An enumeration variant with content: the one-entry map header and the variant's name.
void write_variant_key(MsgpackWriter& w, std::string_view name);

// ---- reading

// Records are read by read_record (data/msgpack.hpp) with a RecordSpec of FieldSpecs.

// Reads an enumeration's variant: a one-entry map {identifier: content} or a bare identifier of
// a unit variant. `enum_text` ("enum ColType") is what a byte of a bin item read as a list is
// refused with. The content, when the variant has one, is left for the caller.
EnumPick read_catalog_enum(MsgpackReader& r, std::span<const VariantSpec> variants,
                           std::string_view enum_text, std::string_view index_text);

// Reads a list: an array, or a bin item whose bytes are the elements (each an unsigned integer);
// `element(r, i)` reads element i. Any other item fails with "expected a sequence".
void read_list(MsgpackReader& r, const std::function<void(MsgpackReader&, std::size_t)>& element);

// Reads a tuple of exactly `size` members: "invalid length <n>, expected a tuple of size <size>"
// when short, "array had incorrect length, expected <size>" when long.
void read_tuple(MsgpackReader& r, std::size_t size,
                const std::function<void(MsgpackReader&, std::size_t)>& member);

// Reads a map with text keys; `entry(r, key)` reads the value of each entry in stored order.
void read_text_map(MsgpackReader& r,
                   const std::function<void(MsgpackReader&, std::string key)>& entry);

// A text that may also come as a bin item holding UTF-8 ("invalid value: byte array, expected a
// string" otherwise).
std::string read_text_or_utf8_bin(MsgpackReader& r);

// Reads nil as false (consumed) and leaves any other item in place, returning true.
bool read_present(MsgpackReader& r);

}  // namespace drelm
