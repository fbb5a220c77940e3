/*
 * Judges an image file by its size on disk and its header, without decoding pixels. The path
 * version opens and closes a descriptor of its own, while the other works on the caller's; both
 * refuse an empty file and then share check_open_image. Callers can tell a missing file
 * (not_found) and a dimension mismatch (wrong_size) from the other failures by the error's kind.
 */
#include "core/image_integrity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "platform/fs/file.h"
#include "platform/image/format.h"

namespace garvik::core {

namespace image = platform::image;

namespace {

// Closes the descriptor on every return of the path version. It cannot be copied, as two owners
// would close the same number twice; a negative value, from a failed open, is left alone.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Error failed(std::string_view what, const std::string& detail) { return Error(fmt::format("{}: {}", what, detail)); }

}  // namespace

namespace {

// The steps after the file is open: its size, its leading bytes, its header.
std::expected<ImageIntegrity, Error> check_open_image(int fd, std::uint64_t size,
                                                      std::optional<std::uint32_t> expected_width,
                                                      std::optional<std::uint32_t> expected_height) {
  // The leading bytes decide the format. Only a read error is reported here; content that is no known format
  // fails at the header.
  std::array<std::uint8_t, image::signature_length> leading{};
  // A read interrupted by a signal is tried again. A short read counts as done, so a file of four
  // bytes passes here and fails at its header. pread leaves the descriptor's offset where it was.
  for (;;) {
    if (::pread(fd, leading.data(), leading.size(), 0) >= 0) break;
    if (errno != EINTR) return std::unexpected(failed("format check failed", platform::fs::os_error_text(errno)));
  }

  const auto header = image::read_image_size_from_fd(fd);
  if (!header) return std::unexpected(failed("header decode failed", header.error().message()));
  // Compared only when both dimensions are given; one alone is ignored. With 4096x2048 expected, a
  // 512x512 header ends here as wrong_size.
  if (expected_width && expected_height && (header->width != *expected_width || header->height != *expected_height)) {
    return std::unexpected(Error(fmt::format("dimension mismatch: expected {}x{}, got {}x{}", *expected_width,
                                             *expected_height, header->width, header->height),
                                 Error::Kind::wrong_size));
  }
  return ImageIntegrity{header->width, header->height, size};
}

Error too_small(std::uint64_t size) { return Error(fmt::format("file is too small ({} B)", size)); }

}  // namespace

std::expected<ImageIntegrity, Error> check_image_integrity(const std::filesystem::path& path,
                                                           std::optional<std::uint32_t> expected_width,
                                                           std::optional<std::uint32_t> expected_height) {
  struct stat st {};
  // Whatever the reason stat fails, the caller gets not_found.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(Error("missing file", Error::Kind::not_found));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0) return std::unexpected(too_small(size));

  // Never waited on: a FIFO at the name fails at its header instead of blocking the check.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(failed("open failed", platform::fs::os_error_text(errno)));
  return check_open_image(fd.get(), size, expected_width, expected_height);
}

// The descriptor stays open and remains the caller's to close. It must be readable and allow reads
// at an offset.
std::expected<ImageIntegrity, Error> check_image_integrity(int fd, std::optional<std::uint32_t> expected_width,
                                                           std::optional<std::uint32_t> expected_height) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(Error("missing file", Error::Kind::not_found));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0) return std::unexpected(too_small(size));
  return check_open_image(fd, size, expected_width, expected_height);
}

}  // namespace garvik::core
