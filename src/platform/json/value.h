#pragma once
// The free JSON value: nlohmann::json, whose objects keep their keys unique and in ascending byte order.
// Numbers come in three kinds: non-negative integer, negative integer and finite floating point.

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace garvik::platform::json {

using Value = nlohmann::json;

// The kinds a reader tells apart. A non-negative number stored as a signed integer counts as unsigned.
enum class Kind : std::uint8_t { null, boolean, unsigned_integer, negative_integer, floating, string, array, object };

Kind kind_of(const Value& value);

// Readings of free values whose shape nobody checked: the member of an object, or null when the value is not an
// object or has no such key; a JSON integer (no fraction or exponent) in the unsigned or signed 64-bit range, and
// nothing for anything else.
const Value* json_member(const Value& object, std::string_view key);
std::optional<std::uint64_t> json_unsigned(const Value* value);
std::optional<std::int64_t> json_signed(const Value* value);
// The member as json_member finds it, or a null value (which outlives every call) when there is none.
const Value& json_member_or_null(const Value& object, std::string_view key);
// A number of any kind that is finite as a double, and nothing for anything else.
std::optional<double> json_finite_number(const Value* value);

// Empties a value, freeing what it held. Destroying a large array or object directly first moves all its
// elements into a second vector as large (to avoid deep recursion), which doubles the peak for large texts.
void release(Value& value);

}  // namespace garvik::platform::json
