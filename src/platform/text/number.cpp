/*
 * Parses unsigned integers and floating-point numbers from a whole text, returning either the
 * value or a fixed error text. The decimal and hexadecimal entry points share one digit loop that
 * differs only in its base, while the floating-point parser relies on from_chars and turns to
 * strtod only for magnitudes out of range.
 */
#include "platform/text/number.h"

#include <charconv>
#include <cstdlib>

namespace garvik::platform::text {

namespace {

int digit_value(char c, unsigned base) {
  if (c >= '0' && c <= '9') return c - '0';
  if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max, unsigned base) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected("invalid digit found in string");
  std::uint64_t value = 0;
  // Overflow is only noted and the scan goes on, so a bad digit later in the text is reported in
  // preference to the size.
  bool overflow = false;
  for (char c : text) {
    int digit = digit_value(c, base);
    if (digit < 0) return std::unexpected("invalid digit found in string");
    auto d = static_cast<std::uint64_t>(digit);
    // Tested before multiplying, so the product cannot wrap. With max 255 and base 10, 25 followed
    // by 5 passes because (255 - 5) / 10 is 25; followed by 6 the limit drops to 24 and the number
    // is too large.
    if (value > (max - d) / base) overflow = true;
    if (!overflow) value = value * base + d;
  }
  if (overflow) return std::unexpected("number too large to fit in target type");
  return value;
}

}  // namespace

std::expected<std::uint64_t, std::string> parse_unsigned_decimal(std::string_view text, std::uint64_t max) {
  return parse_unsigned(text, max, 10);
}

std::expected<std::uint64_t, std::string> parse_unsigned_hex(std::string_view text, std::uint64_t max) {
  return parse_unsigned(text, max, 16);
}

std::expected<double, std::string> parse_decimal_double(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    // from_chars takes a leading '-' itself, so without this check "+-1" would parse as -1.
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) return std::unexpected("invalid float literal");
  }
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Parsing must reach the end of the text: "1.5x" stops at the x and is refused.
  if (digits.empty() || end != digits.data() + digits.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return std::unexpected("invalid float literal");
  }
  // from_chars leaves the value alone when it is out of range; strtod rounds it to infinity or zero.
  if (ec == std::errc::result_out_of_range) value = std::strtod(std::string(digits).c_str(), nullptr);
  return value;
}

}  // namespace garvik::platform::text
