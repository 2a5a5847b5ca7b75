// The record layer of the catalogue forms (contract in record_codec.hpp).
#include "catalog/record_codec.hpp"

#include <vector>

namespace drelm {

// ---- writing

RecordOut::RecordOut(MsgpackWriter& w, std::size_t fields) : w_(w) {
  w.enter();
  write_record_header(w, fields);
}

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

void write_variant_key(MsgpackWriter& w, std::string_view name) {
  w.map_header(1);
  w.str(name);
}

// ---- reading

namespace {

// The reader standing on the bytes of a bin item read as a list, while one is being read.
thread_local const MsgpackReader* g_bin_reader = nullptr;

// Reads the bin item `h` (already taken from `r`) as an array of its bytes: one nesting level of
// `r`, and a reader over the bytes re-encoded as unsigned integers for `body`.
void read_bin_as_items(MsgpackReader& r, const MpHeader& h,
                       const std::function<void(MsgpackReader&, std::size_t)>& body) {
  std::string items;
  MsgpackWriter w(items);
  for (char c : r.read_bytes(h.len)) w.uint(static_cast<std::uint8_t>(c));
  MsgpackReader sub(items);
  r.enter();
  const MsgpackReader* saved = g_bin_reader;
  g_bin_reader = &sub;
  try {
    body(sub, h.len);
  } catch (...) {
    g_bin_reader = saved;
    throw;
  }
  g_bin_reader = saved;
  r.leave();
}

void read_array_fields(MsgpackReader& r, std::size_t count, const CatalogRecord& spec,
                       const FieldReader& read_field) {
  const std::size_t n = spec.fields.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= count) {
      msgpack_fail("invalid length " + std::to_string(count) + ", expected " +
                   std::string(spec.length_text));
    }
    read_field(i, r);
  }
  if (count > n) msgpack_fail("array had incorrect length, expected " + std::to_string(n));
}

void read_map_fields(MsgpackReader& r, std::uint32_t entries, const CatalogRecord& spec,
                     const FieldReader& read_field) {
  const std::size_t n = spec.fields.size();
  std::vector<bool> seen(n, false);
  for (std::uint32_t e = 0; e < entries; ++e) {
    MpHeader k = r.read_header();
    std::size_t idx = n;
    if (k.kind == MpKind::Str || k.kind == MpKind::Bin) {
      std::string_view name = r.read_bytes(k.len);
      for (std::size_t i = 0; i < n; ++i) {
        if (spec.fields[i].name == name) idx = i;
      }
    } else if (k.kind == MpKind::UInt) {
      idx = k.u < n ? static_cast<std::size_t>(k.u) : n;
    } else {
      r.invalid_type(k, "field identifier");
    }
    if (idx == n) {
      r.skip_item();
      continue;
    }
    if (seen[idx]) msgpack_fail("duplicate field `" + std::string(spec.fields[idx].name) + "`");
    seen[idx] = true;
    read_field(idx, r);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!seen[i] && !spec.fields[i].optional) {
      msgpack_fail("missing field `" + std::string(spec.fields[i].name) + "`");
    }
  }
}

}  // namespace

bool reading_bin_bytes(const MsgpackReader& r) { return &r == g_bin_reader; }

void read_catalog_record(MsgpackReader& r, const CatalogRecord& spec,
                         const FieldReader& read_field) {
  MpHeader h = r.read_header();
  switch (h.kind) {
    case MpKind::Bin:
      read_bin_as_items(r, h, [&](MsgpackReader& sub, std::size_t count) {
        read_array_fields(sub, count, spec, read_field);
      });
      return;
    case MpKind::Array:
      r.enter();
      read_array_fields(r, h.len, spec, read_field);
      r.leave();
      return;
    case MpKind::Map:
      r.enter();
      read_map_fields(r, h.len, spec, read_field);
      r.leave();
      return;
    default:
      r.invalid_type(h, spec.record_text);
  }
}

EnumPick read_catalog_enum(MsgpackReader& r, std::span<const VariantSpec> variants,
                           std::string_view enum_text, std::string_view index_text) {
  if (reading_bin_bytes(r)) r.invalid_type(r.read_header(), enum_text);
  return read_enum(r, variants, index_text);
}

void read_list(MsgpackReader& r, const std::function<void(MsgpackReader&, std::size_t)>& element) {
  MpHeader h = r.read_header();
  if (h.kind == MpKind::Bin) {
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
  MpHeader h = r.peek_header();
  if (h.kind != MpKind::Bin) return r.read_string("a string");
  r.read_header();
  std::string_view bytes = r.read_bytes(h.len);
  if (!msgpack_valid_utf8(bytes)) msgpack_fail("invalid value: byte array, expected a string");
  return std::string(bytes);
}

bool read_present(MsgpackReader& r) {
  if (r.peek_marker() != 0xC0) return true;
  r.read_header();
  return false;
}

}  // namespace drelm
