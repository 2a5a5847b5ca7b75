/*
 * Walks an already parsed value for a reader that pulls it piece by piece. One pointer marks the
 * value to read next, and a stack of frames remembers how far each open array or object has been
 * read. Opening a container pushes a frame; asking for its next element or key moves the pointer
 * to the child, or pops the frame when none is left. The walk points into the parsed value, which
 * must outlive the source and stay unchanged.
 */
#include "json/value_source.hpp"

namespace nusk::json {

Shape ValueSource::peek() {
  using T = nlohmann::json::value_t;
  switch (pending_->type()) {
    case T::null:
    case T::discarded:
    case T::binary:  // never produced by our reader
      return Shape::null;
    case T::boolean:
      return Shape::boolean;
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float:
      return Shape::number;
    case T::string:
      return Shape::string;
    case T::array:
      return Shape::array;
    case T::object:
      return Shape::object;
  }
  return Shape::null;
}

bool ValueSource::read_bool() { return pending_->get<bool>(); }

Number ValueSource::read_number() {
  Number n;
  // Tested first because is_number_integer() also holds for unsigned values: 18446744073709551615
  // would come out of that branch as -1.
  if (pending_->is_number_unsigned()) {
    n.kind = Number::Kind::unsigned_int;
    n.u = pending_->get<std::uint64_t>();
  } else if (pending_->is_number_integer()) {
    std::int64_t v = pending_->get<std::int64_t>();
    // A value stored as a signed 5 is reported as unsigned_int, so signed_int always means a
    // negative number.
    if (v >= 0) {
      n.kind = Number::Kind::unsigned_int;
      n.u = static_cast<std::uint64_t>(v);
    } else {
      n.kind = Number::Kind::signed_int;
      n.i = v;
    }
  } else {
    n.kind = Number::Kind::floating;
    n.f = pending_->get<double>();
  }
  return n;
}

std::string ValueSource::read_string() { return pending_->get<std::string>(); }

void ValueSource::begin_array() { frames_.push_back({pending_}); }

bool ValueSource::next_element() {
  Frame& frame = frames_.back();
  if (frame.index < frame.node->size()) {
    pending_ = &(*frame.node)[frame.index++];
    return true;
  }
  frames_.pop_back();
  return false;
}

void ValueSource::end_record_array() {
  Frame& frame = frames_.back();
  // Elements left over are an error: with 3 elements and 2 taken, index 2 is below 3, and the
  // message gives the full length, 3.
  if (frame.index < frame.node->size()) {
    fail("invalid length " + std::to_string(frame.node->size()) +
             ", expected fewer elements in array",
         ErrorKind::data);
  }
  frames_.pop_back();
}

void ValueSource::begin_object() {
  frames_.push_back({pending_, 0, pending_->get_ref<const nlohmann::json::object_t&>().begin()});
}

bool ValueSource::next_key(std::string& key) {
  Frame& frame = frames_.back();
  const auto& members = frame.node->get_ref<const nlohmann::json::object_t&>();
  if (frame.member == members.end()) {
    frames_.pop_back();
    return false;
  }
  key = frame.member->first;
  pending_ = &frame.member->second;
  ++frame.member;
  return true;
}

void ValueSource::fail(std::string message, ErrorKind kind) {
  throw ReadFault{std::move(message), kind, location()};
}

void ValueSource::fail_record(std::string message, bool) {
  fail(std::move(message), ErrorKind::data);
}

}  // namespace nusk::json
