#include "platform/image/lanczos_avx2.h"

#include <immintrin.h>

namespace garvik::platform::image {
namespace {

[[gnu::target("avx2")]] inline __m256i load(const std::int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

}  // namespace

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
