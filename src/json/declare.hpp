// Declaring records (field lists) and reading or writing any supported kind. Include this in
// .cpp files only; headers use "json/record.hpp".
//
// Kinds: std::string ("a string"), bool ("a boolean"), the fixed-width integers ("u8" ...
// "i64": fraction or exponent refused, range checked), double ("f64": any number),
// std::vector<T> ("a sequence"), std::map<std::string, T> ("a map"), std::optional<T> (null
// or absent is no value), nlohmann::json (any value, held as is) and records (anything with a
// json_record() declaration). Specialise Kind<T> for more (e.g. an enum written as text).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/record.hpp"
#include "json/sink.hpp"
#include "json/writer.hpp"

namespace nusk::json {

template <typename T, typename = void>
struct Kind;

template <typename T>
concept DeclaredRecord = requires {
  json_record(static_cast<const T*>(nullptr));
};

template <>
struct Kind<std::string> {
  static void read(Source& s, std::string& out) {
    if (s.peek() != Shape::string) s.fail_invalid_type("a string");
    out = s.read_string();
  }
  static void write(Sink& k, const std::string& v) { k.string(v); }
};

template <>
struct Kind<bool> {
  static void read(Source& s, bool& out) {
    if (s.peek() != Shape::boolean) s.fail_invalid_type("a boolean");
    out = s.read_bool();
  }
  static void write(Sink& k, bool v) { k.boolean(v); }
};

namespace detail {
template <typename I>
constexpr const char* integer_name() {
  constexpr bool S = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1:
      return S ? "i8" : "u8";
    case 2:
      return S ? "i16" : "u16";
    case 4:
      return S ? "i32" : "u32";
    default:
      return S ? "i64" : "u64";
  }
}
}  // namespace detail

template <typename I>
struct Kind<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                !std::is_same_v<I, char>>> {
  static void read(Source& s, I& out) {
    const char* name = detail::integer_name<I>();
    if (s.peek() != Shape::number) s.fail_invalid_type(name);
    Number n = s.read_number();
    if (n.kind == Number::Kind::floating) {
      s.fail("invalid type: " + describe_number(n) + ", expected " + name, ErrorKind::data);
    }
    // A signed number is never positive; "-0" fits every integer type.
    bool fits = n.kind == Number::Kind::unsigned_int
                    ? n.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())
                    : n.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min());
    if (!fits) {
      s.fail("invalid value: " + describe_number(n) + ", expected " + name, ErrorKind::data);
    }
    out = n.kind == Number::Kind::unsigned_int ? static_cast<I>(n.u) : static_cast<I>(n.i);
  }
  static void write(Sink& k, I v) {
    if constexpr (std::is_signed_v<I>) {
      k.signed_integer(v);
    } else {
      k.unsigned_integer(v);
    }
  }
};

template <>
struct Kind<double> {
  static void read(Source& s, double& out) {
    if (s.peek() != Shape::number) s.fail_invalid_type("f64");
    Number n = s.read_number();
    out = n.kind == Number::Kind::floating       ? n.f
          : n.kind == Number::Kind::unsigned_int ? static_cast<double>(n.u)
                                                 : static_cast<double>(n.i);
  }
  static void write(Sink& k, double v) { k.floating(v); }
};

template <>
struct Kind<nlohmann::json> {
  static void read(Source& s, nlohmann::json& out) { out = s.read_any(); }
  static void write(Sink& k, const nlohmann::json& v) { k.any(v); }
};

template <typename T>
struct Kind<std::optional<T>> {
  static void read(Source& s, std::optional<T>& out) {
    if (s.peek() == Shape::null) {
      s.read_null();
      out.reset();
      return;
    }
    T value{};
    Kind<T>::read(s, value);
    out = std::move(value);
  }
  static void write(Sink& k, const std::optional<T>& v) {
    if (v) {
      Kind<T>::write(k, *v);
    } else {
      k.null();
    }
  }
};

template <typename T>
struct Kind<std::vector<T>> {
  static void read(Source& s, std::vector<T>& out) {
    if (s.peek() != Shape::array) s.fail_invalid_type("a sequence");
    out.clear();
    s.begin_array();
    for (std::size_t i = 0; s.next_element(); ++i) {
      s.push_index(i);
      Kind<T>::read(s, out.emplace_back());
      s.pop();
    }
  }
  static void write(Sink& k, const std::vector<T>& v) {
    k.begin_array();
    for (const auto& e : v) Kind<T>::write(k, e);
    k.end_array();
  }
};

template <typename T>
struct Kind<std::map<std::string, T>> {
  static void read(Source& s, std::map<std::string, T>& out) {
    if (s.peek() != Shape::object) s.fail_invalid_type("a map");
    out.clear();
    s.begin_object();
    std::string key;
    while (s.next_key(key)) {
      s.push_key(key);
      s.enter_value();
      T value{};
      Kind<T>::read(s, value);
      out[key] = std::move(value);  // a repeated key keeps its last value
      s.pop();
    }
  }
  static void write(Sink& k, const std::map<std::string, T>& v) {
    k.begin_object();
    for (const auto& [key, value] : v) {
      k.key(key);
      Kind<T>::write(k, value);
    }
    k.end_object();
  }
};

// A pair is a two-element array.
template <typename A, typename B>
struct Kind<std::pair<A, B>> {
  static void read(Source& s, std::pair<A, B>& out) {
    if (s.peek() != Shape::array) s.fail_invalid_type("a tuple of size 2");
    s.begin_array();
    for (int i = 0; i < 2; ++i) {
      if (!s.next_element()) {
        s.fail_record("invalid length " + std::to_string(i) + ", expected a tuple of size 2",
                      false);
      }
      s.push_index(static_cast<std::size_t>(i));
      if (i == 0) {
        Kind<A>::read(s, out.first);
      } else {
        Kind<B>::read(s, out.second);
      }
      s.pop();
    }
    s.end_record_array();
  }
  static void write(Sink& k, const std::pair<A, B>& v) {
    k.begin_array();
    Kind<A>::write(k, v.first);
    Kind<B>::write(k, v.second);
    k.end_array();
  }
};

template <DeclaredRecord T>
struct Kind<T> {
  static void read(Source& s, T& out) { spec_of<T>().read(s, &out); }
  static void write(Sink& k, const T& v) { spec_of<T>().write(k, &v); }
};

template <typename M>
struct IsOptional : std::false_type {};
template <typename M>
struct IsOptional<std::optional<M>> : std::true_type {};

// A field. Required unless its type is std::optional (then optional: null or absent is no
// value, but it must stand in the array form).
template <typename T, typename M>
FieldSpec field(std::string name, M T::*member) {
  FieldSpec f;
  f.name = std::move(name);
  f.presence = IsOptional<M>::value ? Presence::optional : Presence::required;
  f.read = [member](Source& s, void* record) {
    Kind<M>::read(s, static_cast<T*>(record)->*member);
  };
  f.write = [member](Sink& k, const void* record) {
    Kind<M>::write(k, static_cast<const T*>(record)->*member);
  };
  f.is_none = [member](const void* record) {
    if constexpr (IsOptional<M>::value) {
      return !(static_cast<const T*>(record)->*member).has_value();
    } else {
      return false;
    }
  };
  return f;
}

// A field that may be absent from the object form and left off the end of the array form;
// it then keeps the value the record's default constructor gives it.
template <typename T, typename M>
FieldSpec defaulted(std::string name, M T::*member) {
  FieldSpec f = field(std::move(name), member);
  f.presence = Presence::defaulted;
  return f;
}

// A field spec that is left out of the written object when it has no value:
// omitted_when_none(field("filename", &Attachment::filename)).
inline FieldSpec omitted_when_none(FieldSpec f) {
  f.omit_when_none = true;
  return f;
}

// The field list of record T under its message name ("IngestPayload").
template <typename T, typename... F>
RecordSpec record(std::string name, F&&... fields) {
  std::vector<FieldSpec> list;
  list.reserve(sizeof...(fields));
  (list.push_back(std::forward<F>(fields)), ...);
  return RecordSpec(std::move(name), std::move(list));
}

// Reading and writing any kind (lists of records, maps, plain values).
template <typename T>
std::expected<T, std::string> read_value_as(const nlohmann::json& value);
template <typename T>
std::expected<T, std::string> read_text_as(std::string_view text);

namespace detail {
std::expected<void, std::string> run_value(const nlohmann::json& value,
                                           const std::function<void(Source&)>& body);
std::expected<void, std::string> run_text(std::string_view text,
                                          const std::function<void(Source&)>& body);
}  // namespace detail

template <typename T>
std::expected<T, std::string> read_value_as(const nlohmann::json& value) {
  T out{};
  auto r = detail::run_value(value, [&](Source& s) { Kind<T>::read(s, out); });
  if (!r) return std::unexpected(r.error());
  return out;
}

template <typename T>
std::expected<T, std::string> read_text_as(std::string_view text) {
  T out{};
  auto r = detail::run_text(text, [&](Source& s) { Kind<T>::read(s, out); });
  if (!r) return std::unexpected(r.error());
  return out;
}

template <typename T>
std::string write_as(const T& value, Style style = Style::compact) {
  JsonWriter writer(style);
  Kind<T>::write(writer, value);
  return writer.take();
}

}  // namespace nusk::json
