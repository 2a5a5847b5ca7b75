// Writing JSON text. Compact: no white space between tokens. Indented: each member and element
// on its own line, two spaces per level, ": " after keys; empty arrays and objects stay "[]"
// and "{}". Strings escape the quotation mark, backslash and control characters (\b \f \n \r
// \t, others \u00xx); everything else is written as UTF-8. Objects of a free-form value are
// written in ascending byte order of their keys.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/record.hpp"
#include "json/sink.hpp"

namespace nusk::json {

// A 64-bit float in its written form: the fewest digits that read back as the same value;
// plain decimal for zero and magnitudes in [1e-5, 1e16), integral values as "3.0"; otherwise
// "d.ddde+NN" with the exponent's sign always written ("1e-7", "2.5e+20"); "null" for NaN
// and infinities.
std::string format_float(double value);

// A float in plain decimal with the fewest digits that read back as the same value, never
// in exponent form and without a fraction for integral values: "3", "0.1", "1" followed by 21
// zeros for 1e21, "-0", "NaN", "inf", "-inf".
std::string format_plain_float(double value);

// `text` as a JSON string literal, with its quotes.
std::string quote(std::string_view text);

// A free-form value as text.
std::string dump(const nlohmann::json& value, Style style = Style::compact);

// A Sink that builds JSON text: whole, or handed on piece by piece when made with a drain.
class JsonWriter final : public Sink {
 public:
  // Receives the text in order, a piece at a time; the view lives for the call only.
  using Drain = std::function<void(std::string_view)>;

  explicit JsonWriter(Style style = Style::compact);
  // Hands the text to `drain` whenever about `buffer_bytes` of it are held (a single token may
  // go past), so that a document of any size takes a bounded buffer. flush() hands on the rest.
  JsonWriter(Style style, Drain drain, std::size_t buffer_bytes);
  ~JsonWriter() override;

  void null() override;
  void boolean(bool value) override;
  void signed_integer(std::int64_t value) override;
  void unsigned_integer(std::uint64_t value) override;
  void floating(double value) override;
  void string(std::string_view value) override;
  // A value already in its written form for this place: a string as quote() gives it, or a
  // value written at the same depth by a writer of the same style.
  void written(std::string_view text);
  void begin_array() override;
  void end_array() override;
  void begin_object() override;
  void key(std::string_view name) override;
  void end_object() override;
  void any(const nlohmann::json& value) override;

  Style style() const { return style_; }
  // The text written so far (with a drain: since it last took the text).
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }
  // Hands the text held to the drain; nothing without one.
  void flush();

 private:
  void spill_when_full() {
    if (out_.size() >= buffer_bytes_) flush();
  }
  void before_value();
  // The comma when asked, a line break and the indentation of the current depth.
  void new_line(bool comma);
  void open(char bracket);
  void close(char bracket);

  Style style_;
  std::string out_;
  Drain drain_;
  std::size_t buffer_bytes_ = std::numeric_limits<std::size_t>::max();
  std::vector<bool> empty_;   // per open bracket: nothing written inside yet
  std::string line_ = ",\n";  // then spaces, as many as the deepest indentation met
  bool after_key_ = false;
};

}  // namespace nusk::json
