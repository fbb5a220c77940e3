#include "platform/text/number.h"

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
  bool overflow = false;
  for (char c : text) {
    int digit = digit_value(c, base);
    if (digit < 0) return std::unexpected("invalid digit found in string");
    auto d = static_cast<std::uint64_t>(digit);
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

}  // namespace garvik::platform::text
