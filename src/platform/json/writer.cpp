/*
 * Builds JSON text in one string. Keys and values go through before_value, which places commas,
 * line breaks and indentation from two pieces of state: levels_, with one entry per open
 * container, and after_key_, which says that the next value completes a member. Begin and end
 * calls must pair up, and inside an object a key must come before its value. value() walks a free
 * value through these same calls, and the two write functions wrap it.
 */
#include "platform/json/writer.h"

#include <charconv>
#include <cmath>

namespace garvik::platform::json {

std::string format_double(double value) {
  // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308, so
  // the conversion fits.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, end);
  auto e = text.find('e');
  if (e == std::string::npos) {
    // Without this 3.0 would come out as "3" and read back as an integer.
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  // "1e+300" -> "1e300", "1e-07" -> "1e-7"
  std::string exponent = text.substr(e + 1);
  bool negative = !exponent.empty() && exponent[0] == '-';
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.erase(0, 1);
  // Drops leading zeros but keeps at least one digit, hence the bound of size - 1. For example,
  // 100000.0 arrives as "1e+05", which is shorter than "100000", and leaves as "1e5".
  exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
  return text.substr(0, e + 1) + (negative ? "-" : "") + exponent;
}

// Copies unescaped stretches whole instead of character by character. For a"b the quote at index 1
// flushes "a", adds the escape and sets run to 2; the append after the loop adds "b".
void append_quoted(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of characters that need no escape
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // The unsigned cast above lets UTF-8 bytes pass here unchanged; as negative chars they would
    // count as controls.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default:
        out.append("\\u00");
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xf]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

void Writer::newline_and_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void Writer::before_value() {
  // key() has already written the comma and the indentation for this member, so its value follows
  // directly.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value has no container and needs no separator.
  if (levels_.empty()) return;
  auto& level = levels_.back();
  // The first entry only clears the flag; later ones put a comma first, so two numbers give [1,2].
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  if (layout_ == Layout::pretty) newline_and_indent(levels_.size());
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  levels_.push_back({});
}

void Writer::key(std::string_view key) {
  before_value();
  append_quoted(out_, key);
  out_.append(layout_ == Layout::pretty ? ": " : ":");
  // Set after before_value has run, so that the key gets its separator and only the following
  // value skips it.
  after_key_ = true;
}

// Needs an open container. The level is popped before indenting, so the closing bracket lines up
// with the line that opened it; an empty object stays {}.
void Writer::end_object() {
  bool empty = levels_.back().empty;
  levels_.pop_back();
  if (!empty && layout_ == Layout::pretty) newline_and_indent(levels_.size());
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  levels_.push_back({});
}

void Writer::end_array() {
  bool empty = levels_.back().empty;
  levels_.pop_back();
  if (!empty && layout_ == Layout::pretty) newline_and_indent(levels_.size());
  out_.push_back(']');
}

void Writer::null() {
  before_value();
  out_.append("null");
}

void Writer::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
}

void Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  // Enough for the 20 digits of the largest 64-bit value.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, end);
}

void Writer::signed_integer(std::int64_t value) {
  before_value();
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, end);
}

void Writer::floating(double value) {
  // Tested before before_value, because null() calls that itself; a second call would write an
  // extra comma inside an array.
  if (!std::isfinite(value)) return null();
  before_value();
  out_.append(format_double(value));
}

void Writer::string(std::string_view value) {
  before_value();
  append_quoted(out_, value);
}

// Recurses through arrays and objects, and each nested call adds its own separators. Types without
// a case, including the library's binary values, are written as null.
void Writer::value(const Value& value) {
  switch (value.type()) {
    case Value::value_t::boolean:
      return boolean(value.get<bool>());
    case Value::value_t::number_unsigned:
      return unsigned_integer(value.get<std::uint64_t>());
    case Value::value_t::number_integer:
      return signed_integer(value.get<std::int64_t>());
    case Value::value_t::number_float:
      return floating(value.get<double>());
    case Value::value_t::string:
      return string(value.get_ref<const std::string&>());
    case Value::value_t::array:
      begin_array();
      for (const auto& element : value) this->value(element);
      return end_array();
    case Value::value_t::object:
      begin_object();
      for (const auto& [k, v] : value.items()) {
        key(k);
        this->value(v);
      }
      return end_object();
    default:
      return null();
  }
}

std::string write_compact(const Value& value) {
  Writer writer(Layout::compact);
  writer.value(value);
  return writer.take();
}

std::string write_pretty(const Value& value) {
  Writer writer(Layout::pretty);
  writer.value(value);
  return writer.take();
}

}  // namespace garvik::platform::json
