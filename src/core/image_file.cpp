/*
 * Turns PNG or JPEG bytes into an RGB canvas in a fixed order: the name picks the decoder, the
 * header gives the size, the canvas is allocated within the budget, and only then are pixels
 * decoded. The file version reads the bytes under a size cap and hands them on.
 */
#include "core/image_file.h"

#include "platform/fs/file.h"
#include "platform/image/format.h"
#include "platform/image/jpeg.h"
#include "platform/image/png.h"

namespace garvik::core {

namespace image = platform::image;

namespace {

// Whether the name says PNG (true) or JPEG (false); none for any other extension.
std::optional<bool> png_by_name(const std::filesystem::path& name) {
  // Only the last extension counts, so "a.jpg.PNG" is a PNG.
  std::string extension = name.extension().string();
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (extension == ".png") return true;
  if (extension == ".jpg" || extension == ".jpeg") return false;
  return std::nullopt;
}

}  // namespace

std::expected<image::RgbImage, Error> decode_image_bytes(std::span<const std::uint8_t> data,
                                                         const std::filesystem::path& name,
                                                         std::uint64_t budget_bytes) {
  // An optional bool: test it for presence first, since an engaged false means JPEG, not failure.
  const auto png = png_by_name(name);
  if (!png) return std::unexpected(Error("unsupported image format"));
  auto size = image::read_image_size(data);
  if (!size) return std::unexpected(std::move(size.error()));
  auto canvas = image::RgbImage::create(size->width, size->height, budget_bytes);
  if (!canvas) return std::unexpected(std::move(canvas.error()));
  auto decoded = *png ? image::decode_png_into(data, *canvas, 0, 0) : image::decode_jpeg_into(data, *canvas, 0, 0);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::move(*canvas);
}

std::expected<image::RgbImage, Error> decode_image_file(const std::filesystem::path& path) {
  // Asked before reading, so a name with another extension costs no file access;
  // decode_image_bytes asks again for callers that bring their own bytes.
  if (!png_by_name(path)) return std::unexpected(Error("unsupported image format"));
  auto bytes =
      platform::fs::read_regular_file(path, max_image_file_bytes, "file is larger than any image a job writes");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return decode_image_bytes({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()}, path);
}

}  // namespace garvik::core
