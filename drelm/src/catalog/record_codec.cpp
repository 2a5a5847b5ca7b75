// The record layer of the catalogue forms (contract in record_codec.hpp).
#include "catalog/record_codec.hpp"

namespace drelm {

// ---- writing

RecordOut::RecordOut(MsgpackWriter& w, std::size_t fields) : w_(w) {
  // The header fixes the count at once, so the caller must follow with exactly `fields` calls to
  // `field`, each completed by one value.
  w.enter();
  write_record_header(w, fields);
}

// The array form drops the name, so the order of the calls is then the only thing that identifies
// a field.
MsgpackWriter& RecordOut::field(std::string_view name) {
  if (w_.struct_as_map()) w_.str(name);
  return w_;
}

ArrayOut::ArrayOut(MsgpackWriter& w, std::size_t n, bool map) : w_(w) {
  w.enter();
  if (map) {
    w.map_header(n);
  } else {
    w.array_header(n);
  }
}

// Opens {name: value}; the caller must write exactly one value next. No level is entered for this
// map.
void write_variant_key(MsgpackWriter& w, std::string_view name) {
  w.map_header(1);
  w.str(name);
}

// ---- reading

EnumPick read_catalog_enum(MsgpackReader& r, std::span<const VariantSpec> variants,
                           std::string_view enum_text, std::string_view index_text) {
  // A byte taken from a bin item must not pass as a variant index, so it is refused before
  // `read_enum` sees it.
  if (reading_bin_bytes(r)) r.invalid_type(r.read_header(), enum_text);
  return read_enum(r, variants, index_text);
}

void read_list(MsgpackReader& r, const std::function<void(MsgpackReader&, std::size_t)>& element) {
  MpHeader h = r.read_header();
  if (h.kind == MpKind::Bin) {
    // Each byte becomes one element: C4 01 02 calls `element` once, with the integer 2 to read.
    read_bin_as_items(r, h, [&](MsgpackReader& sub, std::size_t count) {
      for (std::size_t i = 0; i < count; ++i) element(sub, i);
    });
    return;
  }
  if (h.kind != MpKind::Array) r.invalid_type(h, "a sequence");
  r.enter();
  for (std::uint32_t i = 0; i < h.len; ++i) element(r, i);
  r.leave();
}

void read_tuple(MsgpackReader& r, std::size_t size,
                const std::function<void(MsgpackReader&, std::size_t)>& member) {
  const std::string expected = "a tuple of size " + std::to_string(size);
  // The length is checked as members are read, so a bad member is reported before a wrong count.
  // With size 2, a count of 1 reads member 0 and then fails; a count of 3 reads both and then
  // fails.
  auto members = [&](MsgpackReader& in, std::size_t count) {
    for (std::size_t i = 0; i < size; ++i) {
      if (i >= count)
        msgpack_fail("invalid length " + std::to_string(count) + ", expected " + expected);
      member(in, i);
    }
    if (count > size) msgpack_fail("array had incorrect length, expected " + std::to_string(size));
  };
  MpHeader h = r.read_header();
  if (h.kind == MpKind::Bin) {
    read_bin_as_items(r, h, members);
    return;
  }
  if (h.kind != MpKind::Array) r.invalid_type(h, expected);
  r.enter();
  members(r, h.len);
  r.leave();
}

// `entry` must consume exactly one value per call. Repeated keys are passed on as they come, and a
// bin item is not accepted as a map.
void read_text_map(MsgpackReader& r,
                   const std::function<void(MsgpackReader&, std::string key)>& entry) {
  MpHeader h = r.read_header();
  if (h.kind != MpKind::Map) r.invalid_type(h, "a map");
  r.enter();
  for (std::uint32_t i = 0; i < h.len; ++i) {
    std::string key = r.read_string("a string");
    entry(r, std::move(key));
  }
  r.leave();
}

std::string read_text_or_utf8_bin(MsgpackReader& r) {
  // Only peeks, because `read_string` has to read the header itself.
  MpHeader h = r.peek_header();
  if (h.kind != MpKind::Bin) return r.read_string("a string");
  r.read_header();
  std::string_view bytes = r.read_bytes(h.len);
  if (!msgpack_valid_utf8(bytes)) msgpack_fail("invalid value: byte array, expected a string");
  return std::string(bytes);
}

// Consumes a nil and returns false. Any other value stays unread, so after true the caller must
// read it.
bool read_present(MsgpackReader& r) {
  if (r.peek_marker() != 0xC0) return true;
  r.read_header();
  return false;
}

}  // namespace drelm
