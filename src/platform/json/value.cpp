#include "platform/json/value.h"

namespace garvik::platform::json {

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
