#include "platform/image/canvas.h"

#include <sys/mman.h>

#include <algorithm>

#include <fmt/format.h>

namespace garvik::platform::image {

std::expected<void, Error> check_canvas_size(std::uint32_t width, std::uint32_t height, std::uint64_t budget_bytes) {
  if (width > max_side || height > max_side) {
    return std::unexpected(
        Error(fmt::format("image size {}x{} exceeds the largest side of {} pixels", width, height, max_side)));
  }
  // Both sides are at most 65535, so the product stays far below 2^64.
  const std::uint64_t bytes = std::uint64_t{width} * height * 3;
  if (bytes > budget_bytes) {
    return std::unexpected(Error(fmt::format("image size {}x{} needs {} bytes, more than the budget of {} bytes", width,
                                             height, bytes, budget_bytes)));
  }
  return {};
}

std::expected<RgbImage, Error> RgbImage::create(std::uint32_t width, std::uint32_t height, std::uint64_t budget_bytes) {
  if (auto ok = check_canvas_size(width, height, budget_bytes); !ok) return std::unexpected(ok.error());
  RgbImage image;
  image.size_ = {width, height};
  const std::size_t bytes = image.stride() * height;
  if (bytes == 0) return image;
  // calloc, not a value-initialised vector: for canvases of hundreds of MiB the kernel hands out zero pages on
  // first touch instead of us writing zeros over all of them up front.
  image.pixels_.reset(static_cast<std::uint8_t*>(std::calloc(bytes, 1)));
  if (!image.pixels_) {
    return std::unexpected(Error(fmt::format("cannot allocate {} bytes for a {}x{} image", bytes, width, height)));
  }
  return image;
}

void RgbImage::Release::operator()(std::uint8_t* p) const {
  if (pool) {
    pool->give_back(p, bytes);
  } else {
    std::free(p);
  }
}

namespace {

// Pool buffers are mapped on their own rather than taken from the heap, so one given back is really returned to
// the system. Huge pages where the kernel allows them: a new buffer's first touch then costs one fault per 2 MiB
// instead of one per 4 KiB, which in a virtual machine is most of what filling a fresh canvas costs. Advice only;
// without it the buffer works the same.
std::uint8_t* map_pixels(std::size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  madvise(p, bytes, MADV_HUGEPAGE);
  return static_cast<std::uint8_t*>(p);
}

void unmap_pixels(std::uint8_t* p, std::size_t bytes) { munmap(p, bytes); }

}  // namespace

std::expected<RgbImage, Error> PixelPool::create_uninitialized(std::uint32_t width, std::uint32_t height,
                                                               std::uint64_t budget_bytes) {
  if (auto ok = check_canvas_size(width, height, budget_bytes); !ok) return std::unexpected(ok.error());
  RgbImage image;
  image.size_ = {width, height};
  const std::size_t bytes = image.stride() * height;
  if (bytes == 0) return image;
  std::uint8_t* pixels = nullptr;
  {
    std::lock_guard lock(mutex_);
    // The most recently idle buffer first: its pages are the likeliest to be in cache still.
    auto found = std::find_if(idle_.rbegin(), idle_.rend(), [&](const auto& buffer) { return buffer.second == bytes; });
    if (found != idle_.rend()) {
      pixels = found->first;
      idle_bytes_ -= bytes;
      idle_.erase(std::next(found).base());
    }
  }
  if (!pixels) pixels = map_pixels(bytes);
  if (!pixels) {
    return std::unexpected(Error(fmt::format("cannot allocate {} bytes for a {}x{} image", bytes, width, height)));
  }
  image.pixels_ = std::unique_ptr<std::uint8_t, RgbImage::Release>(pixels, RgbImage::Release{this, bytes});
  return image;
}

void PixelPool::give_back(std::uint8_t* pixels, std::size_t bytes) {
  std::vector<std::pair<std::uint8_t*, std::size_t>> unmapped;
  {
    std::lock_guard lock(mutex_);
    if (bytes <= max_idle_bytes_ && max_idle_buffers_ > 0) {
      idle_.emplace_back(pixels, bytes);
      idle_bytes_ += bytes;
      pixels = nullptr;
      // Within the byte bound on its own, so the one just given back is never the one pushed out.
      unmapped = take_excess();
    }
  }
  // Unmapping tens of MiB takes a while; no other thread waits on the lock meanwhile.
  if (pixels) unmap_pixels(pixels, bytes);
  for (auto [p, size] : unmapped) unmap_pixels(p, size);
}

std::vector<std::pair<std::uint8_t*, std::size_t>> PixelPool::take_excess() {
  std::size_t evicted = 0;
  while (idle_.size() - evicted > max_idle_buffers_ || idle_bytes_ > max_idle_bytes_) {
    idle_bytes_ -= idle_[evicted++].second;
  }
  std::vector<std::pair<std::uint8_t*, std::size_t>> excess(idle_.begin(),
                                                            idle_.begin() + static_cast<std::ptrdiff_t>(evicted));
  idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(evicted));
  return excess;
}

PixelPool::Allowance PixelPool::allow_idle(std::size_t buffers) {
  std::lock_guard lock(mutex_);
  max_idle_buffers_ += buffers;
  return Allowance(this, buffers);
}

void PixelPool::Allowance::release() {
  if (!pool_) return;
  PixelPool& pool = *std::exchange(pool_, nullptr);
  std::vector<std::pair<std::uint8_t*, std::size_t>> unmapped;
  {
    std::lock_guard lock(pool.mutex_);
    pool.max_idle_buffers_ -= buffers_;
    unmapped = pool.take_excess();
  }
  for (auto [p, size] : unmapped) unmap_pixels(p, size);
}

void PixelPool::release_idle() {
  std::vector<std::pair<std::uint8_t*, std::size_t>> unmapped;
  {
    std::lock_guard lock(mutex_);
    unmapped.swap(idle_);
    idle_bytes_ = 0;
  }
  for (auto [p, size] : unmapped) unmap_pixels(p, size);
}

std::size_t PixelPool::idle_buffers() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

std::uint64_t PixelPool::idle_bytes() const {
  std::lock_guard lock(mutex_);
  return idle_bytes_;
}

}  // namespace garvik::platform::image
