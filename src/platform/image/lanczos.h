#pragma once
// Separable Lanczos3 resampling of RGB images to an exact size (the aspect ratio is the caller's business).
//
// Weights are computed once per axis, normalised so they sum to exactly 1 in 14-bit fixed point (a flat image
// stays flat), and widened in proportion to the shrink factor when shrinking so every source pixel contributes.
// The image is streamed: each output row is the vertical filter of its source rows into one 16-bit row (6
// fractional bits, negative lobes kept), then the horizontal filter of that row. No whole-image intermediate
// exists, so memory is the source and the result plus a few rows. Where the processor has AVX2 both filters run as
// hand-written multiply-adds (lanczos_avx2.h) with the same integer sums. Safe to call from any thread.

#include <cstdint>
#include <expected>

#include "platform/error/error.h"
#include "platform/image/canvas.h"

namespace garvik::platform::image {

// The result is checked against the size limits before allocation. An empty source cannot be resized into a
// non-empty result. With a pool the result's memory comes from it (every result pixel is written).
std::expected<RgbImage, Error> resize_lanczos3(const RgbImage& source, std::uint32_t width, std::uint32_t height,
                                               std::uint64_t budget_bytes = default_pixel_budget_bytes,
                                               PixelPool* pool = nullptr);

// The same resize with chosen code: `best` is the fastest the processor runs (AVX2 where it has it), `portable`
// the plain loops. Both give identical bytes; tests hold them to that.
enum class LanczosCode { best, portable };
std::expected<RgbImage, Error> resize_lanczos3_with(LanczosCode code, const RgbImage& source,
                                                    std::uint32_t width, std::uint32_t height,
                                                    std::uint64_t budget_bytes = default_pixel_budget_bytes,
                                                    PixelPool* pool = nullptr);

}  // namespace garvik::platform::image
