/*
 * Sorts free JSON values into kinds, looks up members, reads numbers with range checks and empties
 * large values step by step. The number readers accept a null pointer, so the result of
 * json_member can be passed straight to them: a missing key and a value of the wrong kind both end
 * as nothing. Both integer readers rely on kind_of to settle the sign first.
 */
#include "platform/json/value.h"

#include <cmath>
#include <limits>

namespace garvik::platform::json {

void release(Value& value) {
  if (value.is_array()) {
    // The children move into a local container and are themselves released to null before it is
    // destroyed, so its destructor finds no nested content left to move.
    auto items = std::move(value.get_ref<Value::array_t&>());
    for (auto& item : items) release(item);
  } else if (value.is_object()) {
    auto members = std::move(value.get_ref<Value::object_t&>());
    for (auto& [key, member] : members) release(member);
  }
  value = nullptr;
}

Kind kind_of(const Value& value) {
  switch (value.type()) {
    case Value::value_t::boolean:
      return Kind::boolean;
    case Value::value_t::number_unsigned:
      return Kind::unsigned_integer;
    case Value::value_t::number_integer:
      return value.get<std::int64_t>() < 0 ? Kind::negative_integer : Kind::unsigned_integer;
    case Value::value_t::number_float:
      return Kind::floating;
    case Value::value_t::string:
      return Kind::string;
    case Value::value_t::array:
      return Kind::array;
    case Value::value_t::object:
      return Kind::object;
    // Null itself, and also the library's binary and discarded values, which have no kind of their
    // own.
    default:
      return Kind::null;
  }
}

const Value* json_member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const Value& json_member_or_null(const Value& object, std::string_view key) {
  static const Value null;
  const Value* value = json_member(object, key);
  return value != nullptr ? *value : null;
}

std::optional<double> json_finite_number(const Value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const double number = value->get<double>();
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

std::optional<std::uint64_t> json_unsigned(const Value* value) {
  if (value == nullptr || kind_of(*value) != Kind::unsigned_integer) return std::nullopt;
  // The number may be stored as signed, but kind_of has ruled out negative ones, so the conversion
  // keeps its value.
  return value->get<std::uint64_t>();
}

std::optional<std::int64_t> json_signed(const Value* value) {
  if (value == nullptr) return std::nullopt;
  switch (kind_of(*value)) {
    case Kind::negative_integer:
      return value->get<std::int64_t>();
    case Kind::unsigned_integer:
      // Compared as unsigned before the cast: 9223372036854775807 passes, while
      // 9223372036854775808 gives nothing instead of wrapping to a negative number.
      if (value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(value->get<std::uint64_t>());
    default:
      return std::nullopt;
  }
}

}  // namespace garvik::platform::json
