/*
 * Turns stored key and value bytes into rows, key values first and value columns after them, and
 * drives two lazy sequences on top. One decodes each entry its subclass supplies. The other seeks
 * from `cursor_`, lets `travel_step` judge the key found, and moves the cursor past it whether or
 * not a row came out. Both set `done_` at the end or on an exception, so later calls return none.
 */
#include "storage/rows.hpp"

#include "data/memcmp.hpp"
#include "data/value_msgpack.hpp"
#include "drelm/error.hpp"
#include "storage/bytes.hpp"

namespace drelm {

Tuple decode_row(ByteView key, ByteView value) {
  Tuple row = decode_tuple_key(key);
  append_value_columns(row, value);
  return row;
}

void append_value_columns(Tuple& row, ByteView value) { decode_value_into_tuple(row, value); }

void decode_row_into(ByteView key, ByteView value, Tuple& row) {
  row.clear();
  if (key.size() < 8) internal_error("corrupt stored key: key shorter than 8 bytes");
  // Each `decode_value_key` call takes its bytes off the front of `key`, which is what ends the
  // loop.
  key.remove_prefix(8);
  while (!key.empty()) row.push_back(decode_value_key(key));
  decode_value_into_tuple(row, value);
}

void decode_row_append(ByteView key, ByteView value, std::vector<DataValue>& out) {
  const std::size_t before = out.size();
  try {
    if (key.size() < 8) internal_error("corrupt stored key: key shorter than 8 bytes");
    key.remove_prefix(8);
    while (!key.empty()) out.push_back(decode_value_key(key));
    decode_value_into_tuple(out, value);
  } catch (...) {
    // Removes the half-decoded row: with 6 values before and 2 pushed when decoding fails, the
    // size goes from 8 back to 6.
    out.resize(before);
    throw;
  }
}

TravelStep travel_step(ByteView key, ValidityTs valid_at) {
  ValiditySeek step = decode_tuple_from_kv(key, valid_at);
  return TravelStep{std::move(step.row), std::move(step.next_key)};
}

std::optional<Tuple> EntryTupleSequence::next() {
  if (done_) return std::nullopt;
  try {
    auto entry = next_entry();
    if (!entry) {
      done_ = true;
      return std::nullopt;
    }
    return decode_row(entry->key, entry->value);
  } catch (...) {
    done_ = true;
    throw;
  }
}

SkipScanSequence::SkipScanSequence(ByteView lower, ValidityTs valid_at)
    : cursor_(to_bytes(lower)), valid_at_(valid_at) {}

std::optional<Tuple> SkipScanSequence::next() {
  if (done_) return std::nullopt;
  try {
    for (;;) {
      auto hit = seek(cursor_);
      if (!hit) {
        done_ = true;
        return std::nullopt;
      }
      if (hit->tombstone) {
        // A version this writer deleted is gone: the scan looks at the next older one, as it
        // will after the commit.
        cursor_ = to_bytes(hit->key);
        // The zero byte makes the smallest key above the deleted one, so the inclusive seek cannot
        // find it again.
        cursor_.push_back('\0');
        continue;
      }
      TravelStep step = travel_step(hit->key, valid_at_);
      std::optional<Tuple> row;
      if (step.row) {
        row = std::move(step.row);
        append_value_columns(*row, hit->value);
      }
      if (!bytes_less(hit->key, step.next_key)) {
        // The key is the last possible one of its prefix: go on strictly after it.
        step.next_key = to_bytes(hit->key);
        step.next_key.push_back(0);
      }
      // Stored before the row is returned, so the next call resumes beyond this hit.
      cursor_ = std::move(step.next_key);
      if (row) return row;
    }
  } catch (...) {
    done_ = true;
    throw;
  }
}

}  // namespace drelm
