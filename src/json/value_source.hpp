// A Source over a parsed value. Messages carry no position; object keys are met in ascending
// byte order, one value per key.
#pragma once

#include <nlohmann/json.hpp>

#include <vector>

#include "json/source.hpp"

namespace nusk::json {

class ValueSource final : public Source {
 public:
  explicit ValueSource(const nlohmann::json& value) : pending_(&value) {}

  Shape peek() override;
  void read_null() override {}
  bool read_bool() override;
  Number read_number() override;
  std::string read_string() override;
  void begin_array() override;
  bool next_element() override;
  void end_record_array() override;
  void begin_object() override;
  bool next_key(std::string& key) override;
  void enter_value() override {}
  nlohmann::json read_any() override { return *pending_; }
  void skip_value() override {}
  bool sees_repeated_keys() const override { return false; }
  [[noreturn]] void fail(std::string message, ErrorKind kind) override;
  [[noreturn]] void fail_record(std::string message, bool open) override;

 private:
  struct Frame {
    const nlohmann::json* node;
    std::size_t index = 0;
    nlohmann::json::object_t::const_iterator member{};
  };
  const nlohmann::json* pending_;
  std::vector<Frame> frames_;
};

}  // namespace nusk::json
