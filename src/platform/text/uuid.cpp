/*
 * Makes a random UUID string by stamping the version and variant bits into 16 random bytes and
 * writing them as hex.
 */
#include "platform/text/uuid.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/text/random_bytes.h"

namespace garvik::platform::text {

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> bytes;
  fill_random(bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before these bytes give groups of 8-4-4-4-12 digits; 32 digits and 4 hyphens fill
    // the 36 reserved characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0f]);
  }
  return text;
}

}  // namespace garvik::platform::text
