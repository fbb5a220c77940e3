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
#include <mutex>
#include <span>
#include <utility>
#include <vector>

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

class PixelPool;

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
  friend class PixelPool;
  // Pixels from a pool go back to it; all others were calloc'ed. No member initialisers: the default constructor
  // is needed before the class is complete, and value-initialisation zeroes both anyway.
  struct Release {
    PixelPool* pool;
    std::size_t bytes;
    void operator()(std::uint8_t* p) const;
  };
  Size size_;
  std::unique_ptr<std::uint8_t, Release> pixels_;
};

// Pixel memory kept from dropped images for the next image of the same byte size. A fresh image of tens of MiB
// costs a page fault and a kernel-zeroed page per 4 KiB on first touch, which for a stream of same-sized panoramas
// is more work than decoding into it; a recycled buffer costs neither.
//
// Bounds: a buffer is only mapped when no idle one of that size exists, so the pool never holds more buffers than
// were in use at once. At most `max_idle_buffers` (plus the allowances held) buffers and `max_idle_bytes` bytes
// wait idle; a dropped image past those bounds pushes out the longest-idle buffers first, and one larger than the
// byte bound is unmapped at once. release_idle() hands everything idle back to the system.
//
// Every image a pool made must be dropped before the pool is. Safe to use from any thread.
class PixelPool {
 public:
  PixelPool(std::size_t max_idle_buffers, std::uint64_t max_idle_bytes)
      : max_idle_buffers_(max_idle_buffers), max_idle_bytes_(max_idle_bytes) {}
  ~PixelPool() { release_idle(); }
  PixelPool(const PixelPool&) = delete;
  PixelPool& operator=(const PixelPool&) = delete;

  // Checked like RgbImage::create, with its texts, but the pixels are NOT cleared: a recycled buffer still holds
  // its last image. For callers that write every pixel, or clear what they leave.
  std::expected<RgbImage, Error> create_uninitialized(std::uint32_t width, std::uint32_t height,
                                                      std::uint64_t budget_bytes = default_pixel_budget_bytes);

  // Lets `buffers` more buffers wait idle until dropped or released, for work that keeps that many images in use
  // and would otherwise give some back just before taking new ones. Giving an allowance back trims the idle
  // buffers to the lower bound.
  class Allowance {
   public:
    Allowance() = default;
    Allowance(Allowance&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), buffers_(other.buffers_) {}
    Allowance& operator=(Allowance&&) = delete;
    ~Allowance() { release(); }
    void release();

   private:
    friend class PixelPool;
    Allowance(PixelPool* pool, std::size_t buffers) : pool_(pool), buffers_(buffers) {}
    PixelPool* pool_ = nullptr;
    std::size_t buffers_ = 0;
  };
  [[nodiscard]] Allowance allow_idle(std::size_t buffers);

  void release_idle();
  std::size_t idle_buffers() const;
  std::uint64_t idle_bytes() const;

 private:
  friend struct RgbImage::Release;
  void give_back(std::uint8_t* pixels, std::size_t bytes);
  // Unmaps the longest-idle buffers past the bounds; called with the mutex held, returns what to unmap after it.
  std::vector<std::pair<std::uint8_t*, std::size_t>> take_excess();

  std::size_t max_idle_buffers_;
  const std::uint64_t max_idle_bytes_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::uint8_t*, std::size_t>> idle_;  // longest idle first
  std::uint64_t idle_bytes_ = 0;
};

}  // namespace garvik::platform::image
