#pragma once
// Recognises JPEG and PNG by their leading bytes and reads an image's width and height from its header without
// decoding any pixels: the JPEG frame header (SOFn, after skipping every segment before it) or the PNG IHDR
// chunk; WebP headers are read by their own function. Names and extensions play no part. Safe to call from any
// thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "platform/error/error.h"
#include "platform/image/canvas.h"

namespace garvik::platform::image {

enum class ImageFormat { jpeg, png };

// How many leading bytes detect_format looks at; fewer are fine and just recognise less.
inline constexpr std::size_t signature_length = 8;

std::optional<ImageFormat> detect_format(std::span<const std::uint8_t> leading);

// The size stated in the header of an image held in memory. An unrecognised format fails with
// "unsupported image format".
std::expected<Size, Error> read_image_size(std::span<const std::uint8_t> bytes);

// The same for an open file, read from its start. Only the header is read: for JPEG the segments before the
// frame header are skipped with seeks, so a large embedded thumbnail costs nothing. System read errors come back
// with the system's text.
std::expected<Size, Error> read_image_size_from_fd(int fd);

// The canvas size of a WebP image (lossy, lossless or extended form) from the first webp_header_length bytes of
// its RIFF container. WebP is only measured here, never decoded.
inline constexpr std::size_t webp_header_length = 30;
std::expected<Size, Error> read_webp_size(std::span<const std::uint8_t> leading);
std::expected<Size, Error> read_webp_size_from_fd(int fd);

}  // namespace garvik::platform::image
