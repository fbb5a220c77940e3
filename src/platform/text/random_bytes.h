#pragma once
// Bytes from the kernel's random source, for what must not be guessed: identifiers, keys.

#include <cstdint>
#include <span>

namespace garvik::platform::text {

void fill_random(std::span<std::uint8_t> bytes);

}  // namespace garvik::platform::text
