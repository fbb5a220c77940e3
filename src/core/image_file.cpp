#include "core/image_file.h"

#include "platform/fs/file.h"
#include "platform/image/format.h"
#include "platform/image/jpeg.h"
#include "platform/image/png.h"

namespace garvik::core {

namespace image = platform::image;

std::expected<image::RgbImage, Error> decode_image_file(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  bool png = extension == ".png";
  if (!png && extension != ".jpg" && extension != ".jpeg") return std::unexpected(Error("unsupported image format"));
  auto bytes = platform::fs::read_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  auto size = image::read_image_size(data);
  if (!size) return std::unexpected(std::move(size.error()));
  auto canvas = image::RgbImage::create(size->width, size->height);
  if (!canvas) return std::unexpected(std::move(canvas.error()));
  auto decoded = png ? image::decode_png_into(data, *canvas, 0, 0) : image::decode_jpeg_into(data, *canvas, 0, 0);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::move(*canvas);
}

}  // namespace garvik::core
