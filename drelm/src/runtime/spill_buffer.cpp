/*
 * Keeps rows first in, first out: the earliest in a deque, later ones as frames of encoded rows in
 * a temporary file. `push` fills the deque, then a batch that `flush_batch` writes out as one
 * frame. The first `pop` ends the pushing phase, writes the partial batch and rewinds the file;
 * from then on the deque is emptied before `read_batch` loads frames one at a time. Order holds
 * because the rows in the deque are older than those in the batch or the file.
 */
#include "runtime/spill_buffer.hpp"

#include <bit>
#include <cerrno>
#include <cstring>

#include "data/msgpack.hpp"
#include "data/value_msgpack.hpp"
#include "drelm/error.hpp"

namespace drelm {
namespace {

// Callers zero errno before the file operation, so a short read at end of file, which need not set
// errno, is not reported with a stale system cause.
[[noreturn]] void file_failure(const char* what) {
  throw adhoc_error(std::string("Cannot spill index rows to a temporary file: ") + what +
                    (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string()));
}

void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint64_t take_u64(std::string_view& in) {
  if (in.size() < 8) throw adhoc_error("index row buffer: unexpected end of input");
  std::uint64_t v = 0;
  // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended into the
  // higher bytes of the result.
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{static_cast<unsigned char>(in[i])} << (8 * i);
  in.remove_prefix(8);
  return v;
}

std::string_view take_bytes(std::string_view& in, std::uint64_t n) {
  if (in.size() < n) throw adhoc_error("index row buffer: unexpected end of input");
  std::string_view out = in.substr(0, n);
  in.remove_prefix(n);
  return out;
}

void write_vector(const Vector& v, std::string& out) {
  out.push_back(v.type() == VecElementType::F32 ? '\0' : '\1');
  const std::size_t width = v.type() == VecElementType::F32 ? 4 : 8;
  put_u64(out, v.size() * width);
  const char* data = v.type() == VecElementType::F32
                         ? reinterpret_cast<const char*>(v.f32().data())
                         : reinterpret_cast<const char*>(v.f64().data());
  // Elements are held in the machine's order, which is little-endian on every target we build.
  static_assert(std::endian::native == std::endian::little);
  out.append(data, v.size() * width);
}

DataValue read_vector(std::string_view& in) {
  std::string_view code = take_bytes(in, 1);
  // The inner call has already moved `in` past the count when the outer one cuts the elements: for
  // three floats, 8 bytes holding 12 go first, then 12 bytes of data.
  std::string_view bytes = take_bytes(in, take_u64(in));
  if (code[0] == 0) {
    std::vector<float> xs(bytes.size() / 4);
    // Copied rather than viewed in place, as the bytes may start at an offset that is not aligned
    // for the element type.
    std::memcpy(xs.data(), bytes.data(), xs.size() * 4);
    return DataValue::vec(Vector(std::move(xs)));
  }
  if (code[0] == 1) {
    std::vector<double> xs(bytes.size() / 8);
    std::memcpy(xs.data(), bytes.data(), xs.size() * 8);
    return DataValue::vec(Vector(std::move(xs)));
  }
  throw adhoc_error("invalid value: integer `" +
                    std::to_string(static_cast<unsigned char>(code[0])) +
                    "`, expected vector representation");
}

}  // namespace

void spill_encode_row(const Tuple& row, std::string& out) {
  put_u64(out, row.size());
  for (const DataValue& v : row) {
    if (v.is_vec()) {
      out.push_back('\1');
      write_vector(v.get_vec(), out);
      continue;
    }
    out.push_back('\0');
    // Packed into a string of its own, because the length stands before the bytes and is known
    // only once they are written.
    std::string packed;
    MsgpackWriter w(packed);
    data_value_to_msgpack(v, w);
    put_u64(out, packed.size());
    out += packed;
  }
}

Tuple spill_decode_row(std::string_view& in) {
  const std::uint64_t n = take_u64(in);
  Tuple row;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::string_view tag = take_bytes(in, 1);
    if (tag[0] == 1) {
      row.push_back(read_vector(in));
      continue;
    }
    std::string_view packed = take_bytes(in, take_u64(in));
    MsgpackReader r(packed);
    row.push_back(data_value_from_msgpack(r));
  }
  return row;
}

SpillBuffer::SpillBuffer(SpillLimits limits) : limits_(limits) {
  if (limits_.batch_rows == 0) limits_.batch_rows = 1;
}

SpillBuffer::~SpillBuffer() {
  if (file_ != nullptr) std::fclose(file_);
}

void SpillBuffer::push(Tuple row) {
  if (reading_) internal_error("index row buffer: push after pop");
  ++total_;
  // With limits {3, 4} and 20 rows, rows 0 to 2 stay here, the next 16 make four full frames, and
  // the last waits in the batch for the first `pop`.
  if (memory_.size() < limits_.memory_rows && file_ == nullptr && batch_.empty()) {
    memory_.push_back(std::move(row));
    return;
  }
  batch_.push_back(std::move(row));
  if (batch_.size() >= limits_.batch_rows) flush_batch();
}

void SpillBuffer::flush_batch() {
  // The first `pop` calls this even when no row passed the memory limit; returning here means no
  // file is made and `spilled` stays false.
  if (batch_.empty()) return;
  if (file_ == nullptr) {
    errno = 0;
    file_ = std::tmpfile();
    if (file_ == nullptr) file_failure("cannot create it");
  }
  std::string bytes;
  for (const Tuple& row : batch_) spill_encode_row(row, bytes);
  std::string frame;
  put_u64(frame, batch_.size());
  put_u64(frame, bytes.size());
  errno = 0;
  if (std::fwrite(frame.data(), 1, frame.size(), file_) != frame.size() ||
      std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
    file_failure("write failed");
  }
  in_file_ += batch_.size();
  batch_.clear();
}

void SpillBuffer::read_batch() {
  char frame[16];
  errno = 0;
  if (std::fread(frame, 1, sizeof frame, file_) != sizeof frame) file_failure("read failed");
  std::string_view f(frame, sizeof frame);
  const std::uint64_t rows = take_u64(f);
  const std::uint64_t len = take_u64(f);
  // Checked before the subtraction below, where a larger count would wrap `in_file_` around to a
  // huge number.
  if (rows > in_file_) internal_error("index row buffer: damaged temporary file");
  std::string bytes(len, '\0');
  if (std::fread(bytes.data(), 1, len, file_) != len) file_failure("read failed");
  std::string_view in(bytes);
  for (std::uint64_t i = 0; i < rows; ++i) read_back_.push_back(spill_decode_row(in));
  in_file_ -= rows;
}

std::optional<Tuple> SpillBuffer::pop() {
  if (!reading_) {
    reading_ = true;
    flush_batch();
    if (file_ != nullptr) {
      errno = 0;
      // C requires a flush or a reposition between writing and reading one stream; the flush also
      // brings out write errors still held back by buffering.
      if (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0)
        file_failure("seek failed");
    }
  }
  std::optional<Tuple> out;
  if (!memory_.empty()) {
    out = std::move(memory_.front());
    memory_.pop_front();
  } else {
    // The next frame is loaded only when the last is used up, so at most one frame of decoded rows
    // is held.
    if (read_back_.empty() && in_file_ > 0) read_batch();
    if (!read_back_.empty()) {
      out = std::move(read_back_.front());
      read_back_.pop_front();
    }
  }
  if (out) ++taken_;
  return out;
}

}  // namespace drelm
