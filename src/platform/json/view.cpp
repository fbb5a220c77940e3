/*
 * Reads numbers from either source of a View, names values for messages and builds positioned
 * errors. The number accessors do not check the kind, so callers look at kind() first.
 * invalid_type and invalid_value put the text of describe() into a message and pass it to error(),
 * which adds the end position when the view has a node and leaves the message as it is otherwise.
 */
#include "platform/json/view.h"

#include <fmt/format.h>

#include "platform/json/writer.h"

namespace garvik::platform::json {

std::uint64_t View::unsigned_integer() const {
  if (node_) return node_->unsigned_value;
  // A non-negative number stored as signed also has the unsigned kind, so it is read as signed and
  // then cast.
  return value_->is_number_unsigned() ? value_->get<std::uint64_t>()
                                      : static_cast<std::uint64_t>(value_->get<std::int64_t>());
}

std::int64_t View::negative_integer() const { return node_ ? node_->negative_value : value_->get<std::int64_t>(); }

double View::number() const {
  // A node keeps each number kind in a member of its own, so the kind decides which one is read.
  // Integers beyond 2^53 may be rounded.
  switch (kind()) {
    case Kind::unsigned_integer:
      return static_cast<double>(unsigned_integer());
    case Kind::negative_integer:
      return static_cast<double>(negative_integer());
    default:
      return node_ ? node_->float_value : value_->get<double>();
  }
}

namespace {

// Quotes a string the way error texts show it: \" \\ \n \r \t \0 and \u{1f} for other control characters.
std::string quote_for_message(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Where plain char is signed, bytes from 0x80 up would be negative, pass the `< 0x20` test and
    // break UTF-8 text into escapes.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string View::describe() const {
  switch (kind()) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return fmt::format("boolean `{}`", boolean());
    case Kind::unsigned_integer:
      return fmt::format("integer `{}`", unsigned_integer());
    case Kind::negative_integer:
      return fmt::format("integer `{}`", negative_integer());
    case Kind::floating:
      // format_double keeps the fraction, so 3.0 reads differently from the integer 3.
      return fmt::format("floating point `{}`", format_double(number()));
    case Kind::string:
      return "string " + quote_for_message(string());
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  // Every kind returns above; this gives a result for a value outside the enumeration.
  return "null";
}

Error View::error(std::string_view message) const {
  return Error(node_ ? at_position(message, node_->end) : std::string(message));
}

Error View::error_at_start(std::string_view message) const {
  return Error(node_ ? at_position(message, node_->start) : std::string(message));
}

Error invalid_type(const View& value, std::string_view expecting) {
  return value.error(fmt::format("invalid type: {}, expected {}", value.describe(), expecting));
}

Error invalid_value(const View& value, std::string_view expecting) {
  return value.error(fmt::format("invalid value: {}, expected {}", value.describe(), expecting));
}

}  // namespace garvik::platform::json
