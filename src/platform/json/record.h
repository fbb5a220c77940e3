#pragma once
// The record framework. A record is a plain struct that declares its fields once:
//
//   template <> struct json::Record<JobConfig> {
//     static constexpr std::string_view name = "JobConfig";
//     static constexpr auto fields = std::tuple{
//         json::defaulted("provider", &JobConfig::provider, default_provider),
//         json::required<json::Usize>("workers", &JobConfig::workers),
//         json::optional("resizeWidth", &JobConfig::resize_width),
//         ...};
//   };
//
// From that one table come the readers (object and array form, from a free Value or from text) and the writers
// (free Value, and compact or pretty text in declared order), with the same error texts everywhere:
//   object form: entries in the object's order, unknown keys skipped, "duplicate field `k`" (text only), the first
//     failing value ends the read, then "missing field `k`" for the first absent required field in declared order;
//   array form: element i is field i; missing trailing fields take their defaults or fail with
//     "invalid length i, expected struct Name with N elements"; extra elements fail with
//     "invalid length n, expected fewer elements in array" (from text: "trailing characters").

#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/error/error.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"
#include "platform/json/view.h"
#include "platform/json/writer.h"

namespace garvik::platform::json {

template <class T>
struct Record;

template <class T>
concept IsRecord = requires {
  Record<T>::name;
  Record<T>::fields;
};

// ---------------------------------------------------------------------------------------------------------------
// Codecs: how one kind of field is read and written.

template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static constexpr std::string_view expecting = "a string";
  static std::expected<std::string, Error> read(const View& v) {
    if (v.kind() != Kind::string) return std::unexpected(invalid_type(v, expecting));
    return v.string();
  }
  static void write(Writer& w, const std::string& x) { w.string(x); }
  static Value to_value(const std::string& x) { return x; }
  static bool empty(const std::string& x) { return x.empty(); }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view expecting = "a boolean";
  static std::expected<bool, Error> read(const View& v) {
    if (v.kind() != Kind::boolean) return std::unexpected(invalid_type(v, expecting));
    return v.boolean();
  }
  static void write(Writer& w, bool x) { w.boolean(x); }
  static Value to_value(bool x) { return x; }
};

template <std::size_t N>
struct Word {
  char text[N];
  constexpr Word(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// Integers accept only JSON integers inside the type's range; a float (even 3.0) is an invalid type.
template <class Int, Word W>
struct IntegerCodec {
  using type = Int;
  static constexpr std::string_view expecting = W.view();
  static std::expected<Int, Error> read(const View& v) {
    switch (v.kind()) {
      case Kind::unsigned_integer: {
        std::uint64_t x = v.unsigned_integer();
        if (x > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
          return std::unexpected(invalid_value(v, expecting));
        }
        return static_cast<Int>(x);
      }
      case Kind::negative_integer: {
        std::int64_t x = v.negative_integer();
        if constexpr (std::is_unsigned_v<Int>) {
          return std::unexpected(invalid_value(v, expecting));
        } else {
          if (x < static_cast<std::int64_t>(std::numeric_limits<Int>::min())) {
            return std::unexpected(invalid_value(v, expecting));
          }
          return static_cast<Int>(x);
        }
      }
      default:
        return std::unexpected(invalid_type(v, expecting));
    }
  }
  static void write(Writer& w, Int x) {
    if constexpr (std::is_unsigned_v<Int>) {
      w.unsigned_integer(x);
    } else {
      w.signed_integer(x);
    }
  }
  static Value to_value(Int x) {
    if constexpr (std::is_unsigned_v<Int>) {
      return static_cast<std::uint64_t>(x);
    } else {
      return static_cast<std::int64_t>(x);
    }
  }
};

using U8 = IntegerCodec<std::uint8_t, "u8">;
using U16 = IntegerCodec<std::uint16_t, "u16">;
using U32 = IntegerCodec<std::uint32_t, "u32">;
using U64 = IntegerCodec<std::uint64_t, "u64">;
using Usize = IntegerCodec<std::uint64_t, "usize">;  // machine-word counts; errors say "usize"
using I64 = IntegerCodec<std::int64_t, "i64">;

template <>
struct Codec<std::uint8_t> : U8 {};
template <>
struct Codec<std::uint16_t> : U16 {};
template <>
struct Codec<std::uint32_t> : U32 {};
template <>
struct Codec<std::uint64_t> : U64 {};
template <>
struct Codec<std::int64_t> : I64 {};

template <>
struct Codec<double> {
  static constexpr std::string_view expecting = "f64";
  static std::expected<double, Error> read(const View& v) {
    switch (v.kind()) {
      case Kind::unsigned_integer:
      case Kind::negative_integer:
      case Kind::floating:
        return v.number();
      default:
        return std::unexpected(invalid_type(v, expecting));
    }
  }
  static void write(Writer& w, double x) { w.floating(x); }
  static Value to_value(double x) { return std::isfinite(x) ? Value(x) : Value(nullptr); }
};

// Reads the remainder check of a fixed-size array: more elements than expected.
inline Error too_many_elements(const View& array, std::size_t expected) {
  if (array.from_text()) return array.element(expected).error_at_start("trailing characters");
  return array.error(fmt::format("invalid length {}, expected fewer elements in array", array.size()));
}

// N numbers: a bounding box [west, south, east, north], a position [longitude, latitude].
template <std::size_t N, Word W>
struct NumberArrayCodec {
  using type = std::array<double, N>;
  static constexpr std::string_view expecting = W.view();
  static std::expected<type, Error> read(const View& v) {
    if (v.kind() != Kind::array) return std::unexpected(invalid_type(v, expecting));
    type out{};
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= v.size()) {
        return std::unexpected(v.error(fmt::format("invalid length {}, expected {}", i, expecting)));
      }
      auto x = Codec<double>::read(v.element(i));
      if (!x) return std::unexpected(std::move(x.error()));
      out[i] = *x;
    }
    if (v.size() > N) return std::unexpected(too_many_elements(v, N));
    return out;
  }
  static void write(Writer& w, const type& x) {
    w.begin_array();
    for (double d : x) w.floating(d);
    w.end_array();
  }
  static Value to_value(const type& x) {
    Value out = Value::array();
    for (double d : x) out.push_back(Codec<double>::to_value(d));
    return out;
  }
};

template <>
struct Codec<std::array<double, 4>> : NumberArrayCodec<4, "an array of length 4"> {};
template <>
struct Codec<std::array<double, 2>> : NumberArrayCodec<2, "an array of length 2"> {};

// A free JSON member: any value, copied unchanged (null stays null unless the member is optional).
template <>
struct Codec<Value> {
  static std::expected<Value, Error> read(const View& v) { return v.to_value(); }
  static void write(Writer& w, const Value& x) { w.value(x); }
  static Value to_value(const Value& x) { return x; }
};

template <class C>
struct ListCodec {
  using type = std::vector<typename C::type>;
  static constexpr std::string_view expecting = "a sequence";
  static std::expected<type, Error> read(const View& v) {
    if (v.kind() != Kind::array) return std::unexpected(invalid_type(v, expecting));
    type out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto x = C::read(v.element(i));
      if (!x) return std::unexpected(std::move(x.error()));
      out.push_back(std::move(*x));
    }
    return out;
  }
  static void write(Writer& w, const type& x) {
    w.begin_array();
    for (const auto& e : x) C::write(w, e);
    w.end_array();
  }
  static Value to_value(const type& x) {
    Value out = Value::array();
    for (const auto& e : x) out.push_back(C::to_value(e));
    return out;
  }
  static bool empty(const type& x) { return x.empty(); }
};

// Text keys to values of one kind (counts per category, say). Written, like every object, in ascending byte order
// of the keys; read from an object, a key that text repeats keeping its last value.
template <class C>
struct MapCodec {
  using type = std::map<std::string, typename C::type>;
  static constexpr std::string_view expecting = "a map";
  static std::expected<type, Error> read(const View& v) {
    if (v.kind() != Kind::object) return std::unexpected(invalid_type(v, expecting));
    type out;
    auto entries = v.for_each_entry([&](std::string_view key, const View& value) -> std::expected<void, Error> {
      auto x = C::read(value);
      if (!x) return std::unexpected(std::move(x.error()));
      out.insert_or_assign(std::string(key), std::move(*x));
      return {};
    });
    if (!entries) return std::unexpected(std::move(entries.error()));
    return out;
  }
  static void write(Writer& w, const type& x) {
    w.begin_object();
    for (const auto& [key, value] : x) {
      w.key(key);
      C::write(w, value);
    }
    w.end_object();
  }
  static Value to_value(const type& x) {
    Value out = Value::object();
    for (const auto& [key, value] : x) out[key] = C::to_value(value);
    return out;
  }
  static bool empty(const type& x) { return x.empty(); }
};

// null gives absent; anything else is read by the inner codec.
template <class C>
struct OptionalCodec {
  using type = std::optional<typename C::type>;
  static std::expected<type, Error> read(const View& v) {
    if (v.kind() == Kind::null) return type{};
    auto x = C::read(v);
    if (!x) return std::unexpected(std::move(x.error()));
    return type(std::move(*x));
  }
  static void write(Writer& w, const type& x) {
    if (x) {
      C::write(w, *x);
    } else {
      w.null();
    }
  }
  static Value to_value(const type& x) { return x ? C::to_value(*x) : Value(nullptr); }
  static bool empty(const type& x) { return !x.has_value(); }
};

template <class T>
struct WithType : Codec<T> {
  using type = T;
};

template <class T>
struct Codec<std::vector<T>> : ListCodec<WithType<T>> {};
template <class T>
struct Codec<std::optional<T>> : OptionalCodec<WithType<T>> {};
template <class T>
struct Codec<std::map<std::string, T>> : MapCodec<WithType<T>> {};

// An enumeration written as the text of its value: specialise EnumNames with the record-style name of the type and
// `names`, the text of each value in the order of the values (0, 1, ...).
template <class E>
struct EnumNames;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires {
  EnumNames<E>::name;
  EnumNames<E>::names;
};

template <NamedEnum E>
constexpr std::string_view enum_name(E value) {
  return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

template <NamedEnum E>
struct Codec<E> {
  using type = E;
  static constexpr std::string_view expecting = "variant identifier";
  static std::expected<E, Error> read(const View& v) {
    if (v.kind() != Kind::string) return std::unexpected(invalid_type(v, expecting));
    const std::string text = v.string();
    std::string known;
    for (std::size_t i = 0; i < EnumNames<E>::names.size(); ++i) {
      if (EnumNames<E>::names[i] == text) return static_cast<E>(i);
      known += fmt::format("{}`{}`", i == 0 ? "" : ", ", EnumNames<E>::names[i]);
    }
    return std::unexpected(v.error(fmt::format("unknown variant `{}`, expected one of {}", text, known)));
  }
  static void write(Writer& w, E x) { w.string(enum_name(x)); }
  static Value to_value(E x) { return std::string(enum_name(x)); }
};

// ---------------------------------------------------------------------------------------------------------------
// Field declarations.

enum class Emit : std::uint8_t { always, when_present, when_not_empty, never };

template <class Owner, class Member, class C>
struct Field {
  using owner_type = Owner;
  using member_type = Member;
  using codec = C;

  std::string_view key;
  Member Owner::*member;
  bool required = false;             // the object form fails without the key
  Member (*make_default)() = nullptr;  // taken for a missing key or a missing trailing array element
  Emit emit = Emit::always;

  // Writers leave the key out when the optional value is absent.
  constexpr Field omit_when_absent() const { return with_emit(Emit::when_present); }
  // Writers leave the key out when the list or text is empty.
  constexpr Field omit_when_empty() const { return with_emit(Emit::when_not_empty); }
  // Read, but never written (secrets).
  constexpr Field never_written() const { return with_emit(Emit::never); }

 private:
  constexpr Field with_emit(Emit e) const {
    Field f = *this;
    f.emit = e;
    return f;
  }
};

namespace detail {
template <class C, class M>
struct CodecFor {
  using type = C;
};
template <class M>
struct CodecFor<void, M> {
  using type = WithType<M>;
};
template <class C, class T>
struct CodecFor<C, std::optional<T>> {
  using type = OptionalCodec<C>;
};
template <class T>
struct CodecFor<void, std::optional<T>> {
  using type = WithType<std::optional<T>>;
};
template <class C, class T>
struct CodecFor<C, std::vector<T>> {
  using type = ListCodec<C>;
};
template <class T>
struct CodecFor<void, std::vector<T>> {
  using type = WithType<std::vector<T>>;
};
template <class C, class T>
struct CodecFor<C, std::map<std::string, T>> {
  using type = MapCodec<C>;
};
template <class T>
struct CodecFor<void, std::map<std::string, T>> {
  using type = WithType<std::map<std::string, T>>;
};
template <class M>
M none() {
  return M{};
}
}  // namespace detail

// The key must be present in the object form.
template <class C = void, class O, class M>
constexpr auto required(std::string_view key, M O::*member) {
  return Field<O, M, typename detail::CodecFor<C, M>::type>{key, member, true, nullptr};
}
// The key may be missing or null (absent); in the array form its element is still needed.
template <class C = void, class O, class M>
constexpr auto optional(std::string_view key, M O::*member) {
  return Field<O, M, typename detail::CodecFor<C, M>::type>{key, member, false, nullptr};
}
// A missing key, or a missing trailing array element, takes the default.
template <class C = void, class O, class M>
constexpr auto defaulted(std::string_view key, M O::*member, std::type_identity_t<M (*)()> make_default) {
  return Field<O, M, typename detail::CodecFor<C, M>::type>{key, member, false, make_default};
}
// An optional field that is absent by default, also when a trailing array element is missing.
template <class C = void, class O, class M>
constexpr auto optional_defaulted(std::string_view key, M O::*member) {
  return Field<O, M, typename detail::CodecFor<C, M>::type>{key, member, false, &detail::none<M>};
}

// ---------------------------------------------------------------------------------------------------------------
// Reading and writing records.

template <IsRecord T>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;

template <IsRecord T, class F>
constexpr void for_each_field(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, Record<T>::fields);
}

// The field number of a key (exact, case-sensitive), or none for a key the record does not have.
template <IsRecord T>
std::optional<std::size_t> field_index(std::string_view key) {
  std::optional<std::size_t> found;
  std::size_t i = 0;
  for_each_field<T>([&](const auto& field) {
    if (!found && field.key == key) found = i;
    ++i;
  });
  return found;
}

template <IsRecord T>
std::expected<T, Error> read_record(const View& v);
template <IsRecord T>
Value to_value(const T& record);
template <IsRecord T>
void write(Writer& writer, const T& record);

template <IsRecord T>
struct Codec<T> {
  using type = T;
  static std::expected<T, Error> read(const View& v) { return read_record<T>(v); }
  static void write(Writer& w, const T& x) { json::write(w, x); }
  static Value to_value(const T& x) { return json::to_value(x); }
};

namespace detail {

template <IsRecord T>
std::string struct_name() {
  return fmt::format("struct {}", Record<T>::name);
}

template <class Field, class T>
std::expected<void, Error> read_into(const Field& field, T& record, const View& value) {
  auto x = Field::codec::read(value);
  if (!x) return std::unexpected(std::move(x.error()));
  record.*field.member = std::move(*x);
  return {};
}

template <IsRecord T>
std::expected<T, Error> read_object(const View& v) {
  constexpr std::size_t n = field_count<T>;
  T record{};
  std::array<bool, n> seen{};
  auto entries = v.for_each_entry([&](std::string_view key, const View& value) -> std::expected<void, Error> {
    std::expected<void, Error> result;
    std::size_t i = 0;
    bool matched = false;
    for_each_field<T>([&](const auto& field) {
      if (!matched && field.key == key) {
        matched = true;
        if (seen[i]) {
          result = std::unexpected(value.error_at_start(fmt::format("duplicate field `{}`", field.key)));
        } else {
          seen[i] = true;
          result = read_into(field, record, value);
        }
      }
      ++i;
    });
    return result;
  });
  if (!entries) return std::unexpected(std::move(entries.error()));

  std::optional<Error> missing;
  std::size_t i = 0;
  for_each_field<T>([&](const auto& field) {
    using Member = typename std::remove_cvref_t<decltype(field)>::member_type;
    if (!seen[i] && !missing) {
      if (field.make_default) {
        record.*field.member = field.make_default();
      } else if (field.required) {
        missing = v.error(fmt::format("missing field `{}`", field.key));
      } else {
        record.*field.member = Member{};
      }
    }
    ++i;
  });
  if (missing) return std::unexpected(std::move(*missing));
  return record;
}

template <IsRecord T>
std::expected<T, Error> read_array(const View& v) {
  constexpr std::size_t n = field_count<T>;
  T record{};
  std::optional<Error> failure;
  std::size_t i = 0;
  for_each_field<T>([&](const auto& field) {
    if (failure) return;
    if (i < v.size()) {
      if (auto r = read_into(field, record, v.element(i)); !r) failure = std::move(r.error());
    } else if (field.make_default) {
      record.*field.member = field.make_default();
    } else {
      failure = v.error(fmt::format("invalid length {}, expected {} with {} element{}", i, struct_name<T>(), n,
                                    n == 1 ? "" : "s"));
    }
    ++i;
  });
  if (failure) return std::unexpected(std::move(*failure));
  if (v.size() > n) return std::unexpected(too_many_elements(v, n));
  return record;
}

template <class Field, class T>
bool is_emitted(const Field& field, const T& record) {
  using C = typename Field::codec;
  switch (field.emit) {
    case Emit::never:
      return false;
    case Emit::when_present:
    case Emit::when_not_empty:
      if constexpr (requires { C::empty(record.*field.member); }) return !C::empty(record.*field.member);
      return true;
    case Emit::always:
      return true;
  }
  return true;
}

}  // namespace detail

template <IsRecord T>
std::expected<T, Error> read_record(const View& v) {
  switch (v.kind()) {
    case Kind::object:
      return detail::read_object<T>(v);
    case Kind::array:
      return detail::read_array<T>(v);
    default:
      return std::unexpected(invalid_type(v, detail::struct_name<T>()));
  }
}

template <class T>
concept Readable = requires(const View& v) { Codec<T>::read(v); };

// Reads a record (or a list of records, or any field kind) from a free value.
template <Readable T>
std::expected<T, Error> read(const Value& value) {
  return Codec<T>::read(View(value));
}

// Reads from the text at the reader's position; errors carry the position.
template <Readable T>
std::expected<T, Error> read_text(TextReader& reader) {
  auto node = reader.read_node();
  if (!node) return std::unexpected(std::move(node.error()));
  return Codec<T>::read(View(*node));
}

// Reads what makes up the whole text.
template <Readable T>
std::expected<T, Error> read_text(std::string_view text) {
  TextReader reader(text);
  auto record = read_text<T>(reader);
  if (!record) return record;
  if (auto end = reader.finish(); !end) return std::unexpected(std::move(end.error()));
  return record;
}

// The record as a free value: every emitted field, keys then sorted by the value itself.
template <IsRecord T>
Value to_value(const T& record) {
  Value out = Value::object();
  for_each_field<T>([&](const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    if (detail::is_emitted(field, record)) out[std::string(field.key)] = F::codec::to_value(record.*field.member);
  });
  return out;
}

// Writes the record into the text under way, fields in declared order.
template <IsRecord T>
void write(Writer& writer, const T& record) {
  writer.begin_object();
  for_each_field<T>([&](const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    if (!detail::is_emitted(field, record)) return;
    writer.key(field.key);
    F::codec::write(writer, record.*field.member);
  });
  writer.end_object();
}

template <IsRecord T>
std::string write_compact(const T& record) {
  Writer writer(Layout::compact);
  write(writer, record);
  return writer.take();
}

template <IsRecord T>
std::string write_pretty(const T& record) {
  Writer writer(Layout::pretty);
  write(writer, record);
  return writer.take();
}

}  // namespace garvik::platform::json
