/*
 * Decodes a PNG held in memory into a region of an existing RGB canvas, and encodes packed pixel
 * rows into a PNG byte vector. Both directions hand libpng a callback over memory in place of a
 * file, plus an error callback that fills a PngError on the caller's stack. A libpng error jumps
 * to the setjmp of the running call, whose branch frees the libpng structures and returns an error
 * value.
 */
#include "platform/image/png.h"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include <fmt/format.h>

namespace garvik::platform::image {
namespace {

// libpng aborts when its error handler returns; ours records the message and jumps back to the setjmp of the
// call under way.
struct PngError {
  // Longer messages are cut by snprintf, which still ends the text with a zero byte.
  char message[256];
};

// The PngError is the one passed when the struct was created, so it must outlive that struct. The
// text is copied before the jump because libpng may have built it in a stack frame that the jump
// discards.
extern "C" void png_fail(png_structp png, png_const_charp message) {
  auto* error = static_cast<PngError*>(png_get_error_ptr(png));
  std::snprintf(error->message, sizeof error->message, "%s", message);
  png_longjmp(png, 1);
}

// Without a warning handler libpng would print to stderr.
extern "C" void png_ignore_warning(png_structp, png_const_charp) {}

struct MemoryReader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
};

// The callback cannot report a short read, so it delivers exactly `length` bytes or fails.
// Comparing with the bytes left avoids a sum that could wrap: with size 100 and pos 96, a request
// for 8 fails because 4 remain.
extern "C" void png_read_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
  if (reader->size - reader->pos < length) png_error(png, "unexpected end of PNG data");
  std::memcpy(out, reader->data + reader->pos, length);
  reader->pos += length;
}

extern "C" void png_write_memory(png_structp png, png_bytep in, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  // An exception must not unwind through libpng's C frames.
  try {
    out->insert(out->end(), in, in + length);
  } catch (const std::bad_alloc&) {
    png_error(png, "out of memory while writing PNG data");
  }
}

// A vector has nothing to flush, but a null flush callback would select libpng's default, which
// treats the io pointer as a FILE*.
extern "C" void png_flush_nothing(png_structp) {}

}  // namespace

// No object with a destructor is created between setjmp and the last libpng call, so the jump skips nothing.
// Buffers come from png_malloc and are released on both paths.
std::expected<Size, Error> decode_png_into(std::span<const std::uint8_t> data, RgbImage& canvas, std::uint32_t x,
                                           std::uint32_t y) {
  PngError error{};
  MemoryReader reader{data.data(), data.size(), 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, png_fail, png_ignore_warning);
  if (!png) return std::unexpected(Error("cannot create a PNG decoder"));
  png_infop info = png_create_info_struct(png);
  // Volatile because it is assigned after setjmp; a plain local could hold a stale value after the
  // jump. While it is null, png_free does nothing.
  png_bytep volatile buffer = nullptr;
  if (!info || setjmp(png_jmpbuf(png))) {
    png_free(png, buffer);
    png_destroy_read_struct(&png, &info, nullptr);
    return std::unexpected(Error(info ? error.message : "cannot create a PNG decoder"));
  }
  png_set_read_fn(png, &reader, png_read_memory);
  // Must precede png_read_info, which checks the header's sides against these limits.
  png_set_user_limits(png, max_side, max_side);
  png_read_info(png, info);

  png_set_expand(png);  // palette to RGB, grey below 8 bits to 8 bits, tRNS to alpha
  // Together with the expansion above, these make each pixel come out as three bytes, which
  // row_bytes relies on. They take effect at png_read_update_info, so they must be requested
  // before it.
  png_set_strip_16(png);
  png_set_strip_alpha(png);
  png_set_gray_to_rgb(png);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);

  const std::uint32_t width = png_get_image_width(png, info);
  const std::uint32_t height = png_get_image_height(png, info);
  // Testing x first keeps the unsigned subtraction from wrapping. On a canvas 100 wide, a 30-pixel
  // image at x = 90 shows 10 columns, and at x = 100 none.
  const std::uint32_t visible_width = x < canvas.width() ? std::min(width, canvas.width() - x) : 0;
  const std::uint32_t visible_height = y < canvas.height() ? std::min(height, canvas.height() - y) : 0;
  const std::size_t row_bytes = std::size_t{width} * 3;
  if (passes > 1) {
    // Interlaced rows are refined over seven passes, so the whole image is needed at once; its size is bounded by
    // the canvas budget before anything is allocated.
    if (std::uint64_t{width} * height * 3 > default_pixel_budget_bytes) {
      png_error(png, "interlaced PNG image is too large to decode");
    }
    buffer = static_cast<png_bytep>(png_malloc(png, row_bytes * height));
    std::memset(buffer, 0, row_bytes * height);
    for (int pass = 0; pass < passes; ++pass) {
      // Each pass adds only its own pixels to what earlier passes left in the row, so the rows
      // must persist between passes.
      for (std::uint32_t row = 0; row < height; ++row) png_read_row(png, buffer + row * row_bytes, nullptr);
    }
    for (std::uint32_t row = 0; row < visible_height; ++row) {
      std::memcpy(canvas.row(y + row) + std::size_t{x} * 3, buffer + row * row_bytes, std::size_t{visible_width} * 3);
    }
  } else {
    // libpng writes whole rows, so it may write into the canvas directly only when no column is
    // clipped. Otherwise the row goes to the buffer and its visible part is copied.
    const bool straight = visible_width == width;
    buffer = static_cast<png_bytep>(png_malloc(png, row_bytes));
    // Rows below the canvas are still read, into the buffer, so that decoding reaches the end of
    // the image.
    for (std::uint32_t row = 0; row < height; ++row) {
      const bool inside = row < visible_height;
      png_bytep target = inside && straight ? canvas.row(y + row) + std::size_t{x} * 3 : buffer;
      png_read_row(png, target, nullptr);
      if (inside && !straight && visible_width > 0) {
        std::memcpy(canvas.row(y + row) + std::size_t{x} * 3, buffer, std::size_t{visible_width} * 3);
      }
    }
  }
  png_read_end(png, nullptr);
  png_free(png, buffer);
  png_destroy_read_struct(&png, &info, nullptr);
  return Size{width, height};
}

std::expected<std::vector<std::uint8_t>, Error> encode_png(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                                           std::uint32_t height, PngPixels kind) {
  const std::size_t channels = kind == PngPixels::gray8 ? 1 : 3;
  if (width == 0 || height == 0 || width > max_side || height > max_side) {
    return std::unexpected(Error(
        fmt::format("cannot encode a {}x{} image as PNG: each side must be 1 to {} pixels", width, height, max_side)));
  }
  const std::size_t row_bytes = std::size_t{width} * channels;
  // The row loop below trusts this size. A 3x2 rgb8 image has 9-byte rows, so it needs 18 bytes.
  if (pixels.size() != row_bytes * height) {
    return std::unexpected(
        Error(fmt::format("PNG pixel data holds {} bytes, expected {}", pixels.size(), row_bytes * height)));
  }
  std::vector<std::uint8_t> out;
  PngError error{};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, png_fail, png_ignore_warning);
  if (!png) return std::unexpected(Error("cannot create a PNG encoder"));
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::unexpected(Error(info ? error.message : "cannot create a PNG encoder"));
  }
  png_set_write_fn(png, &out, png_write_memory, png_flush_nothing);
  png_set_IHDR(png, info, width, height, 8, kind == PngPixels::gray8 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t row = 0; row < height; ++row) {
    png_write_row(png, pixels.data() + row * row_bytes);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace garvik::platform::image
