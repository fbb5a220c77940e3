#pragma once
// check_image_integrity: the one check of an image file on disk, shared by the commit, the inside-the-folder test,
// the existing-output scan and the verification report. It reads only the file's metadata and the image header,
// recognising the format from the content, never from the name. Safe to call from any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "platform/error/error.h"

namespace garvik::core {

struct ImageIntegrity {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t size_bytes = 0;

  bool operator==(const ImageIntegrity&) const = default;
};

// Fails with one of "missing file", "file is too small ({} B)", "open failed: {}", "format check failed: {}",
// "header decode failed: {}" or "dimension mismatch: expected {}x{}, got {}x{}". A missing file is of kind not_found
// and a mismatch of kind wrong_size. The size is compared only when both expected values are given.
std::expected<ImageIntegrity, Error> check_image_integrity(const std::filesystem::path& path,
                                                           std::optional<std::uint32_t> expected_width,
                                                           std::optional<std::uint32_t> expected_height);

// The same check of a file already open for reading (`fd`, a regular file): the very file the descriptor holds,
// whatever is at its name by now. Its reading position is moved.
std::expected<ImageIntegrity, Error> check_image_integrity(int fd, std::optional<std::uint32_t> expected_width,
                                                           std::optional<std::uint32_t> expected_height);

}  // namespace garvik::core
