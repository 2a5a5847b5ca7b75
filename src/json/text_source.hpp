// A Source over JSON text. Positions in messages are " at line L column C": lines from 1, the
// column the bytes of that line up to and including the character at fault (0 at the start of
// a line). Arrays and objects nested 128 levels deep are refused.
#pragma once

#include <string_view>
#include <vector>

#include "json/source.hpp"

namespace nusk::json {

class TextSource final : public Source {
 public:
  explicit TextSource(std::string_view text) : text_(text) {}

  Shape peek() override;
  void read_null() override;
  bool read_bool() override;
  Number read_number() override;
  std::string read_string() override;
  void begin_array() override;
  bool next_element() override;
  void end_record_array() override;
  void begin_object() override;
  bool next_key(std::string& key) override;
  void enter_value() override;
  nlohmann::json read_any() override;
  void skip_value() override;
  bool sees_repeated_keys() const override { return true; }
  [[noreturn]] void fail(std::string message, ErrorKind kind) override;
  [[noreturn]] void fail_record(std::string message, bool open) override;

  // Refuses anything but white space after the value read ("trailing characters").
  void expect_end();

 private:
  struct Frame {
    bool array;
    bool first = true;
  };

  [[noreturn]] void fail_at(std::size_t consumed, std::string message, ErrorKind kind);
  // A fault at the next character, which is counted as read.
  [[noreturn]] void fail_peeked(std::string message);
  // Skips white space; the next character, or -1 at the end.
  int peek_char();
  void enter_container(bool array);
  void leave_container();
  void read_ident(std::string_view rest);
  void read_string_into(std::string& out);
  unsigned read_hex4();

  std::string_view text_;
  std::size_t pos_ = 0;
  int remaining_depth_ = 128;
  std::vector<Frame> frames_;
};

}  // namespace nusk::json
