// Rows from stored entries, and the time-travel skip scan shared by both engines.
#pragma once

#include <optional>
#include <vector>

#include "storage/mod.hpp"

namespace drelm {

// The key's values (its 8-byte relation id skipped), then the value's columns (an empty value
// adds nothing; otherwise its 8-byte id is skipped and the rest read as a MessagePack list).
// Bytes that do not decode are an internal error: the engine reads back only what it wrote.
Tuple decode_row(ByteView key, ByteView value);
// Appends the value's columns to `row`, as `decode_row` does.
void append_value_columns(Tuple& row, ByteView value);
// `decode_row` into `row`, replacing what it held (its buffer is reused).
void decode_row_into(ByteView key, ByteView value, Tuple& row);
// `decode_row` appended to `out` (which may hold rows before it): on an error, `out` is left as
// it was.
void decode_row_append(ByteView key, ByteView value, std::vector<DataValue>& out);

// The time-travel step for the stored key `key` as of `valid_at`: the key's values when its
// version is the one to yield, and the key to seek next. The key must end in a `Validity`.
struct TravelStep {
  std::optional<Tuple> row;
  Bytes next_key;
};
TravelStep travel_step(ByteView key, ValidityTs valid_at);

// A lazy sequence of rows over entries that a subclass finds one at a time.
class EntryTupleSequence : public TupleSequence {
 public:
  std::optional<Tuple> next() final;

 protected:
  struct Entry {
    ByteView key;
    ByteView value;
  };
  // The next entry, or none at the end; the views stay valid until the next call.
  virtual std::optional<Entry> next_entry() = 0;

 private:
  bool done_ = false;
};

// The time-travel scan: seeks afresh at each step, so its cost grows with the number of key
// prefixes, not with the number of versions.
class SkipScanSequence : public TupleSequence {
 public:
  SkipScanSequence(ByteView lower, ValidityTs valid_at);
  std::optional<Tuple> next() final;

 protected:
  struct Hit {
    ByteView key;
    ByteView value;
    bool tombstone = false;  // a writer's deletion: skipped, like a key that is not there
  };
  // The first entry with a key in [c, upper), or none; the views stay valid until the next call.
  virtual std::optional<Hit> seek(ByteView c) = 0;

 private:
  Bytes cursor_;
  ValidityTs valid_at_;
  bool done_ = false;
};

}  // namespace drelm
