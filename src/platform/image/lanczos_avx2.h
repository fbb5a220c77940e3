#pragma once
// The Lanczos3 filters written with AVX2 intrinsics, for resize_lanczos3 only. It has a file of its own
// because including <immintrin.h> ends the -O3 that lanczos.cpp is built with (the header's option pragmas
// restore the precompiled header's -O2), and the plain loops there only vectorise at -O3.

#include <cstddef>
#include <cstdint>

namespace garvik::platform::image {

// One output row from one 16-bit source row split into three channel planes of `plane` samples each, every plane
// ending in at least `run` zeros. Output pixel x reads `run` samples of each plane from first[x] with the `run`
// weights at weights + x * run, and gets exactly the plain loop's (half + sum of weight * sample) >> 20, clamped
// to 0..255: every product and pair of products fits in 32 bits as there, and only the order of the additions
// differs. `run` is a multiple of 16. The processor must have AVX2.
void horizontal_planes_avx2(const std::int16_t* planes, std::size_t plane, const std::uint32_t* first,
                            const std::int16_t* weights, std::uint32_t run, std::uint8_t* out, std::uint32_t width);

// The width pixels of an interleaved 16-bit RGB row into three planes.
void split_channels_avx2(const std::int16_t* row, std::uint32_t width, std::int16_t* r, std::int16_t* g,
                         std::int16_t* b);

// One 16-bit row of n samples from `count` source rows: out[i] = (sum of weights[k] * rows[k][i] + 128) >> 8,
// saturated to 16 bits, exactly as the plain loop, two rows per vpmaddwd.
void vertical_rows_avx2(const std::uint8_t* const* rows, const std::int16_t* weights, std::uint32_t count,
                        std::size_t n, std::int16_t* out);

}  // namespace garvik::platform::image
