// Reading and writing records as JSON, declared once per record by its field list.
//
// A record's header declares, beside the struct and in the same namespace:
//
//   struct Message {
//     std::string role;
//     std::string content;
//     std::optional<std::string> timestamp;
//     std::optional<std::vector<Attachment>> attachments;
//   };
//   const nusk::json::RecordSpec& json_record(const Message*);
//
// and its .cpp defines the field list with the helpers of "json/declare.hpp":
//
//   const json::RecordSpec& json_record(const Message*) {
//     static const auto spec = json::record<Message>(
//         "Message", json::field("role", &Message::role),
//         json::field("content", &Message::content),
//         json::field("timestamp", &Message::timestamp),          // optional: std::optional
//         json::defaulted("attachments", &Message::attachments)); // may end the array form
//     return spec;
//   }
//
// Then anyone reads and writes it through the templates below (this header is light):
//
//   auto msg = json::from_value<Message>(value);    // std::expected<Message, std::string>
//   auto msg = json::from_text<Message>(text);      // messages end " at line L column C"
//   auto msg = json::read_body<Message>(body);      // located faults for HTTP bodies
//   std::string text = json::to_json(msg);          // compact, fields in declaration order
//
// Rules: objects in any key order, arrays in declaration order (only trailing defaulted
// fields may be left off), unknown keys skipped, a repeated field key in text refused, the
// first fault refuses the whole record with one text. std::optional fields read null or an
// absent key as no value and are written as null, unless the record leaves them out:
// `json::record<T>(...).leave_out_none()` for all its fields, or
// `json::omitted_when_none(json::field(...))` for one. Lists of records and other kinds are
// read and written with json::read_value_as<T>, json::read_text_as<T> and json::write_as
// (declare.hpp); free-form values with json::parse (parse.hpp) and json::dump (writer.hpp).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json/source.hpp"

namespace nusk::json {

class Sink;

enum class Presence {
  required,   // must be given
  optional,   // null or absent is no value; must still stand in the array form
  defaulted,  // may also be left off the end of the array form; keeps its initial value
};

struct FieldSpec {
  std::string name;
  Presence presence = Presence::required;
  bool omit_when_none = false;
  std::function<void(Source&, void*)> read;
  std::function<void(Sink&, const void*)> write;
  std::function<bool(const void*)> is_none;  // an optional without a value
};

class RecordSpec {
 public:
  RecordSpec(std::string name, std::vector<FieldSpec> fields);

  // Optional fields without a value are left out when writing, instead of written as null.
  RecordSpec&& leave_out_none() &&;

  const std::string& name() const { return name_; }
  const std::vector<FieldSpec>& fields() const { return fields_; }
  // The fewest elements of the array form: up to the last field that is not defaulted.
  std::size_t min_array_length() const { return min_array_; }

  // Reads the record at the source's place into `out` (a default-constructed record).
  void read(Source& source, void* out) const;
  void write(Sink& sink, const void* record) const;

 private:
  std::string name_;
  std::vector<FieldSpec> fields_;
  std::size_t min_array_ = 0;
};

enum class Style { compact, indented };

// A request body that does not read: syntax faults answer 400, data faults 422.
struct BodyFault {
  ErrorKind kind;
  std::string message;  // the location, ": " and the positioned message (no location at top)
};

// The HTTP status and body text for a body fault:
// 400 "Failed to parse the request body as JSON: ..." or
// 422 "Failed to deserialize the JSON body into the target type: ...".
std::pair<int, std::string> body_rejection(const BodyFault& fault);

namespace detail {
std::expected<void, std::string> read_value(const nlohmann::json& value, const RecordSpec& spec,
                                            void* out);
std::expected<void, std::string> read_text(std::string_view text, const RecordSpec& spec,
                                           void* out);
std::expected<void, BodyFault> read_body(std::string_view text, const RecordSpec& spec, void* out);
std::string write_text(const RecordSpec& spec, const void* record, Style style);
void write_value(const RecordSpec& spec, const void* record, nlohmann::json& out);
}  // namespace detail

template <typename T>
const RecordSpec& spec_of() {
  return json_record(static_cast<const T*>(nullptr));
}

// The record from a parsed value; messages carry no position.
template <typename T>
std::expected<T, std::string> from_value(const nlohmann::json& value) {
  T out{};
  if (auto r = detail::read_value(value, spec_of<T>(), &out); !r) return std::unexpected(r.error());
  return out;
}

// The record from a whole JSON text (only white space may follow it).
template <typename T>
std::expected<T, std::string> from_text(std::string_view text) {
  T out{};
  if (auto r = detail::read_text(text, spec_of<T>(), &out); !r) return std::unexpected(r.error());
  return out;
}

// The record from an HTTP request body: read up to the end of the record only, faults located.
template <typename T>
std::expected<T, BodyFault> read_body(std::string_view text) {
  T out{};
  if (auto r = detail::read_body(text, spec_of<T>(), &out); !r) return std::unexpected(r.error());
  return out;
}

template <typename T>
std::string to_json(const T& record, Style style = Style::compact) {
  return detail::write_text(spec_of<T>(), &record, style);
}

// The record as a value. Objects of nlohmann::json sort their keys, so the declaration order
// is lost: use to_json for text.
template <typename T>
void to_value(const T& record, nlohmann::json& out) {
  detail::write_value(spec_of<T>(), &record, out);
}

}  // namespace nusk::json
