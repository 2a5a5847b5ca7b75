// The push interface records are written through. The JSON writer implements it; a TOML
// writer can implement it too. Calls arrive in document order: begin_object, then key and
// the member's value for each member, then end_object.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nusk::json {

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void null() = 0;
  virtual void boolean(bool value) = 0;
  virtual void signed_integer(std::int64_t value) = 0;
  virtual void unsigned_integer(std::uint64_t value) = 0;
  virtual void floating(double value) = 0;
  virtual void string(std::string_view value) = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void begin_object() = 0;
  virtual void key(std::string_view name) = 0;
  virtual void end_object() = 0;
  virtual void any(const nlohmann::json& value) = 0;

  // The value, or null where there is none.
  void string_or_null(const std::optional<std::string>& value) { value ? string(*value) : null(); }
  void integer_or_null(const std::optional<std::int64_t>& value) {
    value ? signed_integer(*value) : null();
  }
};

}  // namespace nusk::json
