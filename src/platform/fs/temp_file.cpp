#include "platform/fs/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "platform/fs/file.h"

namespace garvik::platform::fs {

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, Error> TempFile::write_and_close(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error error(os_error_text(errno));
      ::close(std::exchange(fd_, -1));
      return std::unexpected(std::move(error));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(Error(os_error_text(errno)));
  return {};
}

void TempFile::remove() const { ::unlink(path_.c_str()); }

std::expected<TempFile, Error> create_exclusive_temp(const std::filesystem::path& folder, std::string_view name,
                                                     std::string_view ending) {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path path =
        folder / fmt::format(".{}.{}-{}-{:06x}{}", name, ::getpid(), counter++, random() & 0xffffff, ending);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return TempFile(std::move(path), fd);
    // A leftover of a crashed process can hold a name; a fresh suffix gets past it.
    if (errno != EEXIST || attempt == 100) return std::unexpected(Error(os_error_text(errno)));
  }
}

}  // namespace garvik::platform::fs
