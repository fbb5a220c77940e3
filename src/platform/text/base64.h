#pragma once
// Standard padded base64 for what we send (data URLs), and lenient decoding for payloads that arrive from services
// in either alphabet, wrapped or padded in any way.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace garvik::platform::text {

// RFC 4648 base64 in the standard alphabet (A-Z, a-z, 0-9, '+', '/'), padded with '=' to a multiple of four
// characters, without line breaks.
std::string encode_base64(std::string_view bytes);

// A-Z, a-z, 0-9 have their standard values; '+' and '-' both mean 62, '/' and '_' both mean 63, so the standard
// and URL-safe alphabets are accepted, even mixed. Tab, line feed, carriage return, blank and '=' are skipped
// wherever they appear. Any other byte fails with "invalid base64 byte 0x{:02X} at offset {}". Bits left over at
// the end (fewer than 8) are dropped.
std::expected<std::vector<std::uint8_t>, Error> decode_base64_lenient(std::string_view text);

}  // namespace garvik::platform::text
