#pragma once
// The tolerant reading of a record, for replies of a service that a program prints whatever they hold: it never
// fails. A member that is missing, null or of another kind than its field counts as absent: an optional one empty,
// any other its default (the field's own default, else the type's). An optional record or list whose value is not
// an object or an array is empty; a value that should be a record and is no object reads as a record of defaults;
// a list element of another kind reads as that element's default. Unknown keys are skipped, as by `read`.
//
// Records and lists are followed by their member types; every other member is read by its field's codec.

#include <array>
#include <optional>
#include <type_traits>
#include <vector>

#include "platform/json/record.h"

namespace garvik::platform::json {

// Which fields of a record were there, in declared order: present and of their field's kind.
template <IsRecord T>
using FieldsPresent = std::array<bool, field_count<T>>;

template <IsRecord T>
T read_tolerant(const Value& value, FieldsPresent<T>* present = nullptr);

// Whether `member` was among the fields present.
template <IsRecord T, class M>
bool field_present(const FieldsPresent<T>& present, M T::*member) {
  bool found = false;
  std::size_t i = 0;
  for_each_field<T>([&](const auto& field) {
    if constexpr (std::is_same_v<typename std::remove_cvref_t<decltype(field)>::member_type, M>) {
      if (field.member == member) found = present[i];
    }
    ++i;
  });
  return found;
}

namespace detail {

template <class T>
struct TolerantOptional : std::false_type {};
template <class T>
struct TolerantOptional<std::optional<T>> : std::true_type {
  using inner = T;
};

template <class T>
struct TolerantList : std::false_type {};
template <class T>
struct TolerantList<std::vector<T>> : std::true_type {
  using element = T;
};

// Records and lists, optional or not, are followed member by member; everything else is read by its codec.
template <class T>
constexpr bool followed() {
  if constexpr (TolerantOptional<T>::value) {
    return followed<typename TolerantOptional<T>::inner>();
  } else {
    return IsRecord<T> || TolerantList<T>::value;
  }
}

// Whether a value has the kind that a (possibly optional) record or list needs; true for anything else.
template <class T>
bool has_shape_of(const Value& value) {
  if constexpr (TolerantOptional<T>::value) return has_shape_of<typename TolerantOptional<T>::inner>(value);
  if constexpr (IsRecord<T>) return value.is_object();
  if constexpr (TolerantList<T>::value) return value.is_array();
  return true;
}

template <class M, class C>
M tolerant_value(const Value& value) {
  if constexpr (IsRecord<M>) {
    return read_tolerant<M>(value);
  } else if constexpr (TolerantList<M>::value) {
    using E = typename TolerantList<M>::element;
    M out;
    if (!value.is_array()) return out;
    out.reserve(value.size());
    for (const auto& element : value) out.push_back(tolerant_value<E, WithType<E>>(element));
    return out;
  } else if constexpr (TolerantOptional<M>::value) {
    using Inner = typename TolerantOptional<M>::inner;
    if constexpr (followed<Inner>()) {
      if (!has_shape_of<Inner>(value)) return std::nullopt;
      return tolerant_value<Inner, WithType<Inner>>(value);
    } else {
      auto read = C::read(View(value));
      return read ? std::move(*read) : M{};
    }
  } else {
    auto read = C::read(View(value));
    return read ? std::move(*read) : M{};
  }
}

}  // namespace detail

template <IsRecord T>
T read_tolerant(const Value& value, FieldsPresent<T>* present) {
  T record{};
  std::size_t i = 0;
  for_each_field<T>([&](const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    using Member = typename F::member_type;
    const Value* member = json_member(value, field.key);
    bool kept = member != nullptr && !member->is_null() && detail::has_shape_of<Member>(*member);
    if (kept) {
      if constexpr (detail::followed<Member>()) {
        record.*field.member = detail::tolerant_value<Member, typename F::codec>(*member);
      } else if (auto read = F::codec::read(View(*member))) {
        record.*field.member = std::move(*read);
      } else {
        // A scalar of another kind reads as its default, which the field may name.
        kept = false;
      }
    }
    if (!kept) record.*field.member = field.make_default ? field.make_default() : Member{};
    if (present != nullptr) (*present)[i] = kept;
    ++i;
  });
  return record;
}

}  // namespace garvik::platform::json
