/*
 * Walks a list of field descriptions to fill a record from JSON or to write one out, reaching the
 * struct only through per-field functions and an untyped pointer. Reading pulls from a Source,
 * over text or a parsed value; writing pushes into a Sink that builds text or a value tree. Faults
 * travel as thrown ReadFault up to the functions in detail, which turn them into std::expected
 * errors. Reading a record stops at its closing bracket, so the text readers call expect_end
 * afterwards.
 */
#include "json/record.hpp"

#include <nlohmann/json.hpp>

#include "json/parse.hpp"
#include "json/text_source.hpp"
#include "json/value_source.hpp"
#include "json/writer.hpp"

namespace nusk::json {

RecordSpec::RecordSpec(std::string name, std::vector<FieldSpec> fields)
    : name_(std::move(name)), fields_(std::move(fields)) {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    // The last field that is not defaulted sets the bound: for required, defaulted, optional,
    // defaulted it becomes 1, then 3, so the defaulted field in the middle cannot be left off.
    if (fields_[i].presence != Presence::defaulted) min_array_ = i + 1;
  }
}

// Returns a reference to the temporary it was called on, so the result has to be moved into an
// object within the same expression.
RecordSpec&& RecordSpec::leave_out_none() && {
  for (auto& f : fields_) f.omit_when_none = true;
  return std::move(*this);
}

void RecordSpec::read(Source& source, void* out) const {
  switch (source.peek()) {
    case Shape::object: {
      source.begin_object();
      std::vector<bool> seen(fields_.size(), false);
      std::string key;
      while (source.next_key(key)) {
        std::size_t index = 0;
        while (index < fields_.size() && fields_[index].name != key) ++index;
        // Checked before push_key, so the fault is located at the record and not at the field.
        // Unknown keys have no slot in seen and may repeat.
        if (index < fields_.size() && seen[index] && source.sees_repeated_keys()) {
          source.fail_record("duplicate field `" + key + "`", true);
        }
        // The key stays on the path while its value is read, which places a fault thrown in there
        // under this key.
        source.push_key(key);
        source.enter_value();
        if (index < fields_.size()) {
          fields_[index].read(source, out);
          seen[index] = true;
        } else {
          source.skip_value();
        }
        source.pop();
      }
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        // Absent optional and defaulted fields stay as the caller initialised them in out.
        if (!seen[i] && fields_[i].presence == Presence::required) {
          source.fail_record("missing field `" + fields_[i].name + "`", false);
        }
      }
      return;
    }
    case Shape::array: {
      source.begin_array();
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (!source.next_element()) {
          // The array is already closed here. With three fields and min_array_ 2, one element
          // stops at i = 1 and gives "invalid length 1", while two elements return normally.
          if (i < min_array_) {
            source.fail_record("invalid length " + std::to_string(i) + ", expected struct " +
                                   name_ + " with " + std::to_string(fields_.size()) +
                                   (fields_.size() == 1 ? " element" : " elements"),
                               false);
          }
          return;
        }
        source.push_index(i);
        fields_[i].read(source, out);
        source.pop();
      }
      source.end_record_array();
      return;
    }
    default:
      source.fail_invalid_type("struct " + name_);
  }
}

void RecordSpec::write(Sink& sink, const void* record) const {
  sink.begin_object();
  for (const auto& f : fields_) {
    // leave_out_none sets the flag whatever the presence of a field, so is_none must be callable
    // for all fields of such a record; an empty std::function would throw.
    if (f.omit_when_none && f.is_none(record)) continue;
    sink.key(f.name);
    f.write(sink, record);
  }
  sink.end_object();
}

std::pair<int, std::string> body_rejection(const BodyFault& fault) {
  if (fault.kind == ErrorKind::syntax) {
    return {400, "Failed to parse the request body as JSON: " + fault.message};
  }
  return {422, "Failed to deserialize the JSON body into the target type: " + fault.message};
}

namespace detail {

std::expected<void, std::string> read_value(const nlohmann::json& value, const RecordSpec& spec,
                                            void* out) {
  try {
    ValueSource source(value);
    // After a fault, out may hold the fields read before it, so the caller has to discard it.
    spec.read(source, out);
    return {};
  } catch (const ReadFault& fault) {
    return std::unexpected(fault.message);
  }
}

std::expected<void, std::string> read_text(std::string_view text, const RecordSpec& spec,
                                           void* out) {
  try {
    TextSource source(text);
    spec.read(source, out);
    source.expect_end();
    return {};
  } catch (const ReadFault& fault) {
    return std::unexpected(fault.message);
  }
}

std::expected<void, BodyFault> read_body(std::string_view text, const RecordSpec& spec, void* out) {
  try {
    TextSource source(text);
    spec.read(source, out);
    source.expect_end();  // nothing but white space after the record
    return {};
  } catch (const ReadFault& fault) {
    // A text that is not well-formed JSON is refused as such, even where a field of the wrong
    // shape came first.
    if (fault.kind != ErrorKind::syntax) {
      if (auto whole = parse_fault(text); !whole) {
        return std::unexpected(BodyFault{ErrorKind::syntax, std::move(whole.error().message)});
      }
    }
    std::string message =
        fault.location.empty() ? fault.message : fault.location + ": " + fault.message;
    return std::unexpected(BodyFault{fault.kind, std::move(message)});
  }
}

std::string write_text(const RecordSpec& spec, const void* record, Style style) {
  JsonWriter writer(style);
  spec.write(writer, record);
  return writer.take();
}

namespace {

// Builds a value from the Sink calls.
class ValueSink final : public Sink {
 public:
  explicit ValueSink(nlohmann::json& root) : root_(root) {}
  void null() override { put(nullptr); }
  void boolean(bool v) override { put(v); }
  void signed_integer(std::int64_t v) override { put(v); }
  void unsigned_integer(std::uint64_t v) override { put(v); }
  void floating(double v) override {
    // JSON has no notation for NaN or infinity, so they become null.
    if (std::isfinite(v)) {
      put(v);
    } else {
      put(nullptr);
    }
  }
  void string(std::string_view v) override { put(std::string(v)); }
  // The pointer stays valid while the container is open: new values go only into the innermost
  // one, so its parent cannot grow and move it.
  void begin_array() override { stack_.push_back(&put(nlohmann::json::array())); }
  void end_array() override { stack_.pop_back(); }
  void begin_object() override { stack_.push_back(&put(nlohmann::json::object())); }
  // One slot is enough for nested objects, because put uses the outer key to store the inner
  // object before the inner keys overwrite it.
  void key(std::string_view name) override { key_ = std::string(name); }
  void end_object() override { stack_.pop_back(); }
  void any(const nlohmann::json& v) override { put(v); }

 private:
  nlohmann::json& put(nlohmann::json v) {
    // With no container open the value becomes the root, replacing whatever the caller's json
    // held.
    if (stack_.empty()) {
      root_ = std::move(v);
      return root_;
    }
    nlohmann::json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return top.back();
    }
    return top[key_] = std::move(v);
  }
  nlohmann::json& root_;
  std::vector<nlohmann::json*> stack_;
  std::string key_;
};

}  // namespace

void write_value(const RecordSpec& spec, const void* record, nlohmann::json& out) {
  ValueSink sink(out);
  spec.write(sink, record);
}

}  // namespace detail
}  // namespace nusk::json

#include "json/declare.hpp"

namespace nusk::json::detail {

std::expected<void, std::string> run_value(const nlohmann::json& value,
                                           const std::function<void(Source&)>& body) {
  try {
    ValueSource source(value);
    body(source);
    return {};
  } catch (const ReadFault& fault) {
    return std::unexpected(fault.message);
  }
}

std::expected<void, std::string> run_text(std::string_view text,
                                          const std::function<void(Source&)>& body) {
  try {
    TextSource source(text);
    // The body must consume the whole value, or expect_end refuses what is left.
    body(source);
    source.expect_end();
    return {};
  } catch (const ReadFault& fault) {
    return std::unexpected(fault.message);
  }
}

}  // namespace nusk::json::detail
