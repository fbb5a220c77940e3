#pragma once
// Writer: builds compact or pretty JSON text into a string, member by member.
// Compact text has no whitespace at all. Pretty text puts each member or element on its own line, indented by two
// spaces per level, writes empty containers as {} and [], and ends right after the last closing bracket.
// Free values are written with their object keys in ascending byte order.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.h"

namespace garvik::platform::json {

enum class Layout { compact, pretty };

class Writer {
 public:
  explicit Writer(Layout layout) : layout_(layout) {}

  void begin_object();
  void key(std::string_view key);
  void end_object();
  void begin_array();
  void end_array();

  void null();
  void boolean(bool value);
  void unsigned_integer(std::uint64_t value);
  void signed_integer(std::int64_t value);
  void floating(double value);  // NaN and infinities are written as null
  void string(std::string_view value);
  void value(const Value& value);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_and_indent(std::size_t depth);

  struct Level {
    bool empty = true;
  };
  std::string out_;
  Layout layout_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

// Shortest text that reads back as the same double; whole numbers keep ".0" and exponents are written "1e300",
// "1e-7". Not for NaN or infinities.
std::string format_double(double value);

// Appends the quoted, escaped string: \" \\ \b \t \n \f \r, other controls as \u00xx, everything else unchanged.
void append_quoted(std::string& out, std::string_view text);

std::string write_compact(const Value& value);
std::string write_pretty(const Value& value);

}  // namespace garvik::platform::json
