// The first-in first-out row buffer of index creation: the base relation's rows are read into
// it whole before any index entry is written, and it bounds the memory that takes by moving the
// rows past a limit to a temporary file.
//
// Rows past `memory_rows` collect in a batch that is appended to the file every `batch_rows`
// rows. The file is unnamed (removed from the folder as soon as it is made) and goes with the
// buffer. Rows come back in insertion order. A failure of the file is thrown as an ad-hoc report
// "Cannot spill index rows to a temporary file: <cause>".
//
// Row form in the file (the buffer's own): the value count as 8 bytes little-endian, then per
// value either 0x01, the element-type code (0 F32, 1 F64), the byte count as 8 bytes
// little-endian and the elements' little-endian bytes (a vector), or 0x00, the byte count as 8
// bytes little-endian and the value's MessagePack form (any other value).
#pragma once

#include <cstddef>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drelm/value.hpp"

namespace drelm {

struct SpillLimits {
  std::size_t memory_rows = 33'554'432;
  std::size_t batch_rows = 32'768;
};

class SpillBuffer {
 public:
  explicit SpillBuffer(SpillLimits limits = {});
  ~SpillBuffer();
  SpillBuffer(const SpillBuffer&) = delete;
  SpillBuffer& operator=(const SpillBuffer&) = delete;

  // Appends a row. Not after the first `pop`.
  void push(Tuple row);
  // The oldest row not yet taken, or none when all were taken.
  std::optional<Tuple> pop();

  std::size_t size() const { return total_ - taken_; }
  // Whether rows went to the file.
  bool spilled() const { return file_ != nullptr; }

 private:
  void flush_batch();
  void read_batch();

  SpillLimits limits_;
  std::deque<Tuple> memory_;
  std::vector<Tuple> batch_;     // rows past the memory limit not yet in the file
  std::deque<Tuple> read_back_;  // rows read back from the file, not yet taken
  std::FILE* file_ = nullptr;
  std::size_t in_file_ = 0;  // rows written to the file and not yet read back
  std::size_t total_ = 0;
  std::size_t taken_ = 0;
  bool reading_ = false;
};

// The buffer's binary form of one row and its reader (exposed for tests).
void spill_encode_row(const Tuple& row, std::string& out);
// Reads one row from the front of `in` and advances it; throws at an unexpected end of input.
Tuple spill_decode_row(std::string_view& in);

}  // namespace drelm
