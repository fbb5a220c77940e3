/*
 * Computes SipHash-2-4 over a text and holds one random key for the process. keyed_hash mixes the
 * key into four state words, absorbs the text eight bytes at a time, then a last word with the
 * leftover bytes and the length, and folds the state into 64 bits. process_hash_key draws its key
 * through fill_random on the first call, and later calls return the same object.
 */
#include "platform/text/keyed_hash.h"

#include <bit>
#include <cstring>

#include "platform/text/random_bytes.h"

namespace garvik::platform::text {

namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void absorb(std::uint64_t word) {
    v3 ^= word;
    round();
    round();
    v0 ^= word;
  }
};

std::uint64_t little_endian_word(const unsigned char* at, std::size_t size) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < size; ++i) word |= std::uint64_t{at[i]} << (8 * i);
  return word;
}

}  // namespace

std::uint64_t keyed_hash(std::string_view text, const HashKey& key) {
  SipState s{key[0] ^ 0x736f6d6570736575ull, key[1] ^ 0x646f72616e646f6dull, key[0] ^ 0x6c7967656e657261ull,
             key[1] ^ 0x7465646279746573ull};
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  // Rounds down to a multiple of eight: 15 bytes give 8 here and a tail of 7.
  const std::size_t whole = text.size() & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t word;
    // Copying avoids an unaligned read, since a view may start at any address.
    std::memcpy(&word, bytes + i, 8);
    if constexpr (std::endian::native == std::endian::big) word = little_endian_word(bytes + i, 8);
    s.absorb(word);
  }
  // The tail has at most 7 bytes, so it fills bits 0 to 55 and the length modulo 256 takes the top
  // byte. This word is absorbed even when the tail is empty.
  s.absorb(little_endian_word(bytes + whole, text.size() - whole) | std::uint64_t{text.size() & 0xff} << 56);
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

const HashKey& process_hash_key() {
  // A static local is initialized once even when several threads make the first call together.
  static const HashKey key = [] {
    std::array<std::uint8_t, 16> bytes{};
    fill_random(bytes);
    HashKey made{};
    std::memcpy(made.data(), bytes.data(), sizeof made);
    return made;
  }();
  return key;
}

}  // namespace garvik::platform::text
