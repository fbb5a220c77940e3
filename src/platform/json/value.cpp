#include "platform/json/value.h"

namespace garvik::platform::json {

void release(Value& value) {
  if (value.is_array()) {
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
    default:
      return Kind::null;
  }
}

}  // namespace garvik::platform::json
