#include "platform/image/lanczos_avx2.h"

#include <immintrin.h>

#include <algorithm>

namespace garvik::platform::image {
namespace {

[[gnu::target("avx2")]] inline __m256i load(const std::int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// A pair of 16-bit weights in every 32-bit lane, the first in the low half, as vpmaddwd pairs them.
[[gnu::target("avx2")]] inline __m256i weight_pair(std::int16_t first, std::int16_t second) {
  return _mm256_set1_epi32(static_cast<int>(static_cast<std::uint16_t>(first) |
                                            (std::uint32_t{static_cast<std::uint16_t>(second)} << 16)));
}

[[gnu::target("avx2")]] inline __m256i widen16(const std::uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// pshufb masks taking one channel's samples out of one of three vectors of 8 interleaved samples (24 = 8 pixels),
// to their place among 8 samples of that channel; -128 zeroes a byte, so OR-ing a channel's three results joins them.
alignas(16) constexpr std::int8_t channel_masks[9][16] = {
    {0, 1, 6, 7, 12, 13, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128},  // r from vector 0
    {-128, -128, -128, -128, -128, -128, 2, 3, 8, 9, 14, 15, -128, -128, -128, -128},  // r from vector 1
    {-128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, 4, 5, 10, 11},  // r from vector 2
    {2, 3, 8, 9, 14, 15, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128},  // g from vector 0
    {-128, -128, -128, -128, -128, -128, 4, 5, 10, 11, -128, -128, -128, -128, -128, -128},  // g from vector 1
    {-128, -128, -128, -128, -128, -128, -128, -128, -128, -128, 0, 1, 6, 7, 12, 13},  // g from vector 2
    {4, 5, 10, 11, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128},  // b from vector 0
    {-128, -128, -128, -128, 0, 1, 6, 7, 12, 13, -128, -128, -128, -128, -128, -128},  // b from vector 1
    {-128, -128, -128, -128, -128, -128, -128, -128, -128, -128, 2, 3, 8, 9, 14, 15},  // b from vector 2
};

}  // namespace

[[gnu::target("avx2")]] void split_channels_avx2(const std::int16_t* row, std::uint32_t width, std::int16_t* r,
                                                 std::int16_t* g, std::int16_t* b) {
  __m128i masks[9];
  for (int i = 0; i < 9; ++i) masks[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(channel_masks[i]));
  std::uint32_t x = 0;
  for (; x + 8 <= width; x += 8) {
    const std::int16_t* s = row + std::size_t{x} * 3;
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 8));
    const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
    std::int16_t* planes[3] = {r, g, b};
    for (int c = 0; c < 3; ++c) {
      const __m128i joined = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(v0, masks[3 * c]),
                                                       _mm_shuffle_epi8(v1, masks[3 * c + 1])),
                                          _mm_shuffle_epi8(v2, masks[3 * c + 2]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(planes[c] + x), joined);
    }
  }
  for (; x < width; ++x) {
    r[x] = row[std::size_t{x} * 3];
    g[x] = row[std::size_t{x} * 3 + 1];
    b[x] = row[std::size_t{x} * 3 + 2];
  }
}

[[gnu::target("avx2")]] void vertical_rows_avx2(const std::uint8_t* const* rows, const std::int16_t* weights,
                                                std::uint32_t count, std::size_t n, std::int16_t* out) {
  constexpr int shift = 8;
  // Samples are taken a block at a time, every row's contribution before the next block, so the sums stay in the
  // first-level cache while each row is still read in runs long enough for the prefetcher (a strong shrink has
  // dozens of rows per output row).
  constexpr std::size_t block = 512;
  // Per 16 samples: 0-3 and 8-11 in the first vector, 4-7 and 12-15 in the second, the order unpacking within
  // 128-bit lanes gives, which the final pack undoes.
  __m256i sums[block / 16][2];
  const std::size_t whole = n / 16 * 16;
  for (std::size_t start = 0; start < whole; start += block) {
    const std::size_t steps = std::min(block, whole - start) / 16;
    for (std::size_t j = 0; j < steps; ++j) sums[j][0] = sums[j][1] = _mm256_setzero_si256();
    for (std::uint32_t k = 0; k < count; k += 2) {
      // An odd last row pairs with zeros.
      const bool pair = k + 1 < count;
      const __m256i w = weight_pair(weights[k], pair ? weights[k + 1] : std::int16_t{0});
      const std::uint8_t* first = rows[k] + start;
      const std::uint8_t* second = pair ? rows[k + 1] + start : nullptr;
      for (std::size_t j = 0; j < steps; ++j) {
        const __m256i a = widen16(first + 16 * j);
        const __m256i b = pair ? widen16(second + 16 * j) : _mm256_setzero_si256();
        sums[j][0] = _mm256_add_epi32(sums[j][0], _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), w));
        sums[j][1] = _mm256_add_epi32(sums[j][1], _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), w));
      }
    }
    const __m256i rounding = _mm256_set1_epi32(1 << (shift - 1));
    for (std::size_t j = 0; j < steps; ++j) {
      const __m256i low = _mm256_srai_epi32(_mm256_add_epi32(sums[j][0], rounding), shift);
      const __m256i high = _mm256_srai_epi32(_mm256_add_epi32(sums[j][1], rounding), shift);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + start + 16 * j), _mm256_packs_epi32(low, high));
    }
  }
  for (std::size_t i = whole; i < n; ++i) {
    std::int32_t sum = 0;
    for (std::uint32_t k = 0; k < count; ++k) sum += weights[k] * rows[k][i];
    const std::int32_t v = (sum + (1 << (shift - 1))) >> shift;
    out[i] = static_cast<std::int16_t>(std::clamp<std::int32_t>(v, INT16_MIN, INT16_MAX));
  }
}

[[gnu::target("avx2")]] void horizontal_planes_avx2(const std::int16_t* planes, std::size_t plane,
                                                    const std::uint32_t* first, const std::int16_t* weights,
                                                    std::uint32_t run, std::uint8_t* out, std::uint32_t width) {
  constexpr int shift = 20;
  const std::int16_t* planes_r = planes;
  const std::int16_t* planes_g = planes_r + plane;
  const std::int16_t* planes_b = planes_g + plane;
  const __m128i rounding = _mm_set1_epi32(1 << (shift - 1));
  const __m128i low = _mm_setzero_si128();
  const __m128i high = _mm_set1_epi32(255);
  for (std::uint32_t x = 0; x < width; ++x, out += 3) {
    const std::int16_t* w = weights + std::size_t{x} * run;
    const std::size_t at = first[x];
    __m256i r = _mm256_setzero_si256();
    __m256i g = _mm256_setzero_si256();
    __m256i b = _mm256_setzero_si256();
    for (std::uint32_t k = 0; k < run; k += 16) {
      const __m256i wk = load(w + k);
      r = _mm256_add_epi32(r, _mm256_madd_epi16(wk, load(planes_r + at + k)));
      g = _mm256_add_epi32(g, _mm256_madd_epi16(wk, load(planes_g + at + k)));
      b = _mm256_add_epi32(b, _mm256_madd_epi16(wk, load(planes_b + at + k)));
    }
    // Fold each accumulator's eight partial sums: lanes r, g, b, b.
    const __m256i rgbb = _mm256_hadd_epi32(_mm256_hadd_epi32(r, g), _mm256_hadd_epi32(b, b));
    __m128i sums = _mm_add_epi32(_mm256_castsi256_si128(rgbb), _mm256_extracti128_si256(rgbb, 1));
    sums = _mm_srai_epi32(_mm_add_epi32(sums, rounding), shift);
    sums = _mm_min_epi32(_mm_max_epi32(sums, low), high);
    out[0] = static_cast<std::uint8_t>(_mm_cvtsi128_si32(sums));
    out[1] = static_cast<std::uint8_t>(_mm_extract_epi32(sums, 1));
    out[2] = static_cast<std::uint8_t>(_mm_extract_epi32(sums, 2));
  }
}

}  // namespace garvik::platform::image
