// The pull interface that records are read through. Two sources exist: one over JSON text
// (positions, duplicate keys, nesting limit) and one over a parsed nlohmann::json value; a
// TOML source can implement the same interface to read the same records from config files.
//
// Sources report faults by throwing ReadFault; the record readers catch it at their boundary
// and hand back the text. Nothing else is thrown for bad input.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nusk::json {

// syntax: the text is not well-formed JSON, ends early, nests too deeply or has surplus
// elements; data: well-formed, but it does not fit the record.
enum class ErrorKind { syntax, data };

struct ReadFault {
  std::string message;  // with the position suffix when the source has positions
  ErrorKind kind;
  std::string location;  // "messages[2].role"; empty at the top level
};

enum class Shape { null, boolean, number, string, array, object };

struct Number {
  // signed_int holds only negative integers (and -0); others are unsigned_int.
  enum class Kind { unsigned_int, signed_int, floating };
  Kind kind = Kind::unsigned_int;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// "integer `5`", "floating point `1.5`": how a found number is named in messages.
std::string describe_number(const Number& n);
// "string \"a\\\"b\"": a found string, quoted and escaped.
std::string describe_string(std::string_view s);

class Source {
 public:
  virtual ~Source() = default;

  // The kind of the next value (a malformed or missing value is a fault).
  virtual Shape peek() = 0;
  virtual void read_null() = 0;
  virtual bool read_bool() = 0;
  virtual Number read_number() = 0;
  virtual std::string read_string() = 0;

  // Arrays: begin_array(), then next_element() before each element; false once the array has
  // ended (it is then closed). A record read in array form ends with end_record_array() when
  // all its fields were given, which refuses surplus elements.
  virtual void begin_array() = 0;
  virtual bool next_element() = 0;
  virtual void end_record_array() = 0;

  // Objects: begin_object(), then next_key() before each member (false once closed), and
  // enter_value() between a key and its value.
  virtual void begin_object() = 0;
  virtual bool next_key(std::string& key) = 0;
  virtual void enter_value() = 0;

  // Any value, held as is (objects as ordered maps, the last of a repeated key kept).
  virtual nlohmann::json read_any() = 0;
  virtual void skip_value() = 0;

  // Whether a repeated key can be seen (text does, a parsed value holds one value per key).
  virtual bool sees_repeated_keys() const = 0;

  // "invalid type: <what is next>, expected <expected>"; a scalar is consumed to name it.
  [[noreturn]] virtual void fail_invalid_type(std::string_view expected);
  // A fault at the current place.
  [[noreturn]] virtual void fail(std::string message, ErrorKind kind) = 0;
  // A fault of a record as a whole; `open` tells that its object has not been closed yet.
  [[noreturn]] virtual void fail_record(std::string message, bool open) = 0;

  // The location chain used by request-body readers.
  void push_key(std::string_view key) { path_.push_back({std::string(key), -1}); }
  void push_index(std::size_t index) { path_.push_back({{}, static_cast<long long>(index)}); }
  void pop() { path_.pop_back(); }
  std::string location() const;

 private:
  struct Segment {
    std::string key;
    long long index;  // -1 for a key
  };
  std::vector<Segment> path_;
};

}  // namespace nusk::json
