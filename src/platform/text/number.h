#pragma once
// Strict unsigned decimal numbers: digits with one optional leading '+', no blanks. The error texts are the
// standard number parser's: "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace garvik::platform::text {

std::expected<std::uint64_t, std::string> parse_unsigned_decimal(std::string_view text, std::uint64_t max);
// The same rules for hexadecimal digits (either letter case), without any "0x".
std::expected<std::uint64_t, std::string> parse_unsigned_hex(std::string_view text, std::uint64_t max);

// A floating-point number in the standard decimal syntax: an optional sign, digits with an optional fraction and
// exponent, or inf/infinity/nan in any case; no blanks. Magnitudes out of range round to infinity or zero. The
// error text is "invalid float literal".
std::expected<double, std::string> parse_decimal_double(std::string_view text);

}  // namespace garvik::platform::text
