#pragma once
// RgbImage: an 8-bit RGB raster, rows top to bottom, 3 bytes per pixel and no padding between rows. It is the
// panorama canvas that tiles are decoded into, the input of the resampler and of the JPEG encoder.
//
// Size rules: every allocation of pixels goes through check_canvas_size first, so a hostile or mistaken size
// (a side above 65535, or more bytes than the budget) is an error value before any memory is touched. The size
// arithmetic is done in 64 bits and cannot overflow. A side of 0 is a valid, empty image.
//
// Thread safety: an RgbImage is a plain value. Writers of disjoint regions (decode_into with tiles that do not
// overlap) may run at the same time; anything else needs the caller's synchronisation.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <span>

#include "platform/error/error.h"

namespace garvik::platform::image {

// The largest side any image of this library may have; JPEG cannot hold more.
inline constexpr std::uint32_t max_side = 65535;
// Default pixel budget of one image: enough for the largest Street View zoom (16384 x 8192, 384 MiB) with room
// to spare, and small enough that a few parallel items cannot exhaust a normal machine.
inline constexpr std::uint64_t default_pixel_budget_bytes = std::uint64_t{1} << 30;

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const Size&) const = default;
};

// Refuses a side above max_side and an RGB buffer larger than budget_bytes. Texts:
// "image size {}x{} exceeds the largest side of 65535 pixels" and
// "image size {}x{} needs {} bytes, more than the budget of {} bytes".
std::expected<void, Error> check_canvas_size(std::uint32_t width, std::uint32_t height,
                                             std::uint64_t budget_bytes = default_pixel_budget_bytes);

class RgbImage {
 public:
  RgbImage() = default;

  // A black image (every byte 0). Large images get their zeroed pages from the kernel lazily, so creating the
  // canvas costs nothing until tiles land in it.
  static std::expected<RgbImage, Error> create(std::uint32_t width, std::uint32_t height,
                                               std::uint64_t budget_bytes = default_pixel_budget_bytes);

  std::uint32_t width() const { return size_.width; }
  std::uint32_t height() const { return size_.height; }
  Size size() const { return size_; }
  std::size_t stride() const { return std::size_t{size_.width} * 3; }
  bool empty() const { return size_.width == 0 || size_.height == 0; }

  std::uint8_t* row(std::uint32_t y) { return pixels_.get() + y * stride(); }
  const std::uint8_t* row(std::uint32_t y) const { return pixels_.get() + y * stride(); }
  std::span<std::uint8_t> pixels() { return {pixels_.get(), stride() * size_.height}; }
  std::span<const std::uint8_t> pixels() const { return {pixels_.get(), stride() * size_.height}; }

 private:
  struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  Size size_;
  std::unique_ptr<std::uint8_t, Free> pixels_;
};

}  // namespace garvik::platform::image
