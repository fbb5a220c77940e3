#pragma once
// A keyed hash of a text (SipHash-2-4): without the key, nobody can choose two texts that meet in it, where the
// library's string hash, whose seed is fixed, can be inverted and steered by whoever writes the texts. A table that
// keeps a text only as its hash uses the process's own key, drawn from the kernel's random source at first use, so
// no file written beforehand can make two texts one.

#include <array>
#include <cstdint>
#include <string_view>

namespace garvik::platform::text {

using HashKey = std::array<std::uint64_t, 2>;

std::uint64_t keyed_hash(std::string_view text, const HashKey& key);

// The key of this process, the same for every call.
const HashKey& process_hash_key();

inline std::uint64_t keyed_hash(std::string_view text) { return keyed_hash(text, process_hash_key()); }

}  // namespace garvik::platform::text
