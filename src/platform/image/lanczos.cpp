#include "platform/image/lanczos.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/image/lanczos_avx2.h"

namespace garvik::platform::image {
namespace {

constexpr int weight_bits = 14;
constexpr std::int32_t weight_one = 1 << weight_bits;
// The 16-bit row between the two passes keeps 6 fractional bits: 255 * 64 plus Lanczos overshoot fits easily.
constexpr int row_fraction_bits = 6;
static_assert(weight_bits + row_fraction_bits == 20 && weight_bits - row_fraction_bits == 8,
              "the AVX2 passes shift their sums by these amounts");

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

double lanczos3(double x) { return std::abs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0; }

// For each output position, the first source index and the fixed-point weights of the source run it reads.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::uint32_t stride = 0;  // weights per output position in `weights`
  std::vector<std::int16_t> weights;

  const std::int16_t* at(std::uint32_t i) const { return weights.data() + std::size_t{i} * stride; }
};

Taps compute_taps(std::uint32_t in, std::uint32_t out) {
  const double scale = static_cast<double>(in) / out;
  // Shrinking stretches the kernel over `scale` source pixels per output pixel; enlarging keeps it at 3.
  const double stretch = std::max(scale, 1.0);
  const double support = 3.0 * stretch;
  Taps taps;
  taps.stride = static_cast<std::uint32_t>(std::ceil(support)) * 2 + 1;
  taps.first.resize(out);
  taps.count.resize(out);
  taps.weights.assign(std::size_t{out} * taps.stride, 0);
  std::vector<double> real(taps.stride);
  for (std::uint32_t i = 0; i < out; ++i) {
    const double center = (i + 0.5) * scale;
    auto lo = static_cast<std::int64_t>(std::floor(center - support + 0.5));
    auto hi = static_cast<std::int64_t>(std::floor(center + support + 0.5));
    lo = std::max<std::int64_t>(lo, 0);
    hi = std::min<std::int64_t>(hi, in);
    hi = std::min<std::int64_t>(hi, lo + taps.stride);
    double sum = 0;
    for (std::int64_t x = lo; x < hi; ++x) {
      real[x - lo] = lanczos3((static_cast<double>(x) + 0.5 - center) / stretch);
      sum += real[x - lo];
    }
    // Rounding each weight on its own can miss 1.0 by a few units; the largest weight absorbs the difference so
    // the sum is exact.
    std::int16_t* w = taps.weights.data() + std::size_t{i} * taps.stride;
    std::int32_t fixed_sum = 0;
    std::size_t largest = 0;
    for (std::int64_t x = lo; x < hi; ++x) {
      const auto k = static_cast<std::size_t>(x - lo);
      w[k] = static_cast<std::int16_t>(std::lround(real[k] / sum * weight_one));
      fixed_sum += w[k];
      if (w[k] > w[largest]) largest = k;
    }
    w[largest] = static_cast<std::int16_t>(w[largest] + (weight_one - fixed_sum));
    // Drop zero weights at both ends (an unscaled axis keeps a single tap).
    std::size_t begin = 0;
    auto end = static_cast<std::size_t>(hi - lo);
    while (begin < end && w[begin] == 0) ++begin;
    while (end > begin && w[end - 1] == 0) --end;
    std::copy(w + begin, w + end, w);
    std::fill(w + (end - begin), w + taps.stride, 0);
    taps.first[i] = static_cast<std::uint32_t>(lo + static_cast<std::int64_t>(begin));
    taps.count[i] = static_cast<std::uint32_t>(end - begin);
  }
  return taps;
}

// acc[i] = sum over the taps of weight * source row, for one whole row of samples. The loops are plain so the
// compiler vectorises them, and an AVX2 clone is picked at load time where the processor has it (about 2.5 times
// faster); this pass does most of the work when shrinking.
[[gnu::target_clones("avx2", "default")]] void vertical_pass(const RgbImage& source, const Taps& taps,
                                                             std::uint32_t out_row, std::vector<std::int32_t>& acc,
                                                             std::vector<std::int16_t>& row) {
  const std::size_t n = source.stride();
  const std::int16_t* w = taps.at(out_row);
  const std::uint32_t first = taps.first[out_row];
  const std::uint32_t count = taps.count[out_row];
  std::int32_t* a = acc.data();
  {
    const std::uint8_t* s = source.row(first);
    const std::int32_t w0 = w[0];
    for (std::size_t i = 0; i < n; ++i) a[i] = w0 * s[i];
  }
  std::uint32_t k = 1;
  for (; k + 1 < count; k += 2) {
    const std::uint8_t* s0 = source.row(first + k);
    const std::uint8_t* s1 = source.row(first + k + 1);
    const std::int32_t w0 = w[k];
    const std::int32_t w1 = w[k + 1];
    for (std::size_t i = 0; i < n; ++i) a[i] += w0 * s0[i] + w1 * s1[i];
  }
  for (; k < count; ++k) {
    const std::uint8_t* s = source.row(first + k);
    const std::int32_t w0 = w[k];
    for (std::size_t i = 0; i < n; ++i) a[i] += w0 * s[i];
  }
  constexpr int shift = weight_bits - row_fraction_bits;
  std::int16_t* r = row.data();
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t v = (a[i] + (1 << (shift - 1))) >> shift;
    r[i] = static_cast<std::int16_t>(std::clamp<std::int32_t>(v, INT16_MIN, INT16_MAX));
  }
}

[[gnu::target_clones("avx2", "default")]] void horizontal_pass(const std::vector<std::int16_t>& row, const Taps& taps,
                                                               std::uint8_t* out, std::uint32_t width) {
  constexpr int shift = weight_bits + row_fraction_bits;
  constexpr std::int32_t half = 1 << (shift - 1);
  for (std::uint32_t x = 0; x < width; ++x) {
    const std::int16_t* w = taps.at(x);
    const std::int16_t* s = row.data() + std::size_t{taps.first[x]} * 3;
    std::int32_t r = half, g = half, b = half;
    for (std::uint32_t k = 0; k < taps.count[x]; ++k, s += 3) {
      r += w[k] * s[0];
      g += w[k] * s[1];
      b += w[k] * s[2];
    }
    out[0] = static_cast<std::uint8_t>(std::clamp(r >> shift, 0, 255));
    out[1] = static_cast<std::uint8_t>(std::clamp(g >> shift, 0, 255));
    out[2] = static_cast<std::uint8_t>(std::clamp(b >> shift, 0, 255));
    out += 3;
  }
}

// The horizontal taps for horizontal_planes_avx2 (see lanczos_avx2.h): the 16-bit row is split into one
// plane per channel, and each output pixel's taps are padded with zero weights to a multiple of 16.
struct PaddedTaps {
  std::uint32_t run = 0;               // weights per output position, a multiple of 16
  std::vector<std::int16_t> weights;  // run per output position, zeros past the real taps
};

PaddedTaps pad_taps(const Taps& taps, std::uint32_t out) {
  PaddedTaps padded;
  padded.run = (taps.stride + 15) / 16 * 16;
  padded.weights.assign(std::size_t{out} * padded.run, 0);
  for (std::uint32_t i = 0; i < out; ++i) {
    std::copy_n(taps.at(i), taps.count[i], padded.weights.data() + std::size_t{i} * padded.run);
  }
  return padded;
}

// Both forms of one axis's taps.
struct AxisTaps {
  Taps taps;
  PaddedTaps padded;
};

// The taps of an axis depend on its two lengths only, and a job resizes every panorama between the same sizes,
// while computing them takes tens of thousands of sin() calls, a noticeable part of a resize. The few pairs seen
// last are kept.
std::shared_ptr<const AxisTaps> taps_for(std::uint32_t in, std::uint32_t out) {
  constexpr std::size_t kept = 8;
  static std::mutex mutex;
  static std::vector<std::pair<std::pair<std::uint32_t, std::uint32_t>, std::shared_ptr<const AxisTaps>>> cache;
  const std::pair key{in, out};
  {
    std::lock_guard lock(mutex);
    for (const auto& [sizes, taps] : cache) {
      if (sizes == key) return taps;
    }
  }
  auto made = std::make_shared<AxisTaps>();
  made->taps = compute_taps(in, out);
  made->padded = pad_taps(made->taps, out);
  std::lock_guard lock(mutex);
  if (cache.size() == kept) cache.erase(cache.begin());
  cache.emplace_back(key, made);
  return made;
}

bool use_avx2(LanczosCode code) {
  static const bool available = __builtin_cpu_supports("avx2");
  return code == LanczosCode::best && available;
}

}  // namespace

std::expected<RgbImage, Error> resize_lanczos3(const RgbImage& source, std::uint32_t width, std::uint32_t height,
                                               std::uint64_t budget_bytes, PixelPool* pool) {
  return resize_lanczos3_with(LanczosCode::best, source, width, height, budget_bytes, pool);
}

std::expected<RgbImage, Error> resize_lanczos3_with(LanczosCode code, const RgbImage& source,
                                                    std::uint32_t width, std::uint32_t height,
                                                    std::uint64_t budget_bytes, PixelPool* pool) {
  auto result = pool ? pool->create_uninitialized(width, height, budget_bytes)
                     : RgbImage::create(width, height, budget_bytes);
  if (!result) return std::unexpected(result.error());
  if (result->empty()) return result;
  if (source.empty()) {
    return std::unexpected(Error(
        fmt::format("cannot resize an empty {}x{} image to {}x{}", source.width(), source.height(), width, height)));
  }
  const std::shared_ptr<const AxisTaps> column_taps = taps_for(source.width(), width);
  const std::shared_ptr<const AxisTaps> row_taps = taps_for(source.height(), height);
  const Taps& columns = column_taps->taps;
  const Taps& rows = row_taps->taps;
  std::vector<std::int32_t> acc(source.stride());
  std::vector<std::int16_t> row(source.stride());
  if (use_avx2(code)) {
    const PaddedTaps& padded = column_taps->padded;
    // Each channel plane ends in `run` zeros, so a whole run past the last tap reads zeros.
    std::vector<std::int16_t> planes(3 * (std::size_t{source.width()} + padded.run), 0);
    std::vector<const std::uint8_t*> taps_rows(rows.stride);
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t k = 0; k < rows.count[y]; ++k) taps_rows[k] = source.row(rows.first[y] + k);
      vertical_rows_avx2(taps_rows.data(), rows.at(y), rows.count[y], source.stride(), row.data());
      const std::size_t plane = std::size_t{source.width()} + padded.run;
      split_channels_avx2(row.data(), source.width(), planes.data(), planes.data() + plane, planes.data() + 2 * plane);
      horizontal_planes_avx2(planes.data(), std::size_t{source.width()} + padded.run, columns.first.data(),
                             padded.weights.data(), padded.run, result->row(y), width);
    }
    return result;
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    vertical_pass(source, rows, y, acc, row);
    horizontal_pass(row, columns, result->row(y), width);
  }
  return result;
}

}  // namespace garvik::platform::image
