#include "platform/fs/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs/file.h"
#include "platform/text/utf8.h"

namespace garvik::platform::fs {

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::variant<FolderLock, FolderLock::Busy>, Error> FolderLock::try_take(
    const std::filesystem::path &lock_file, std::string_view holder) {
  if (auto made = platform::fs::create_directories(lock_file.parent_path()); !made) return std::unexpected(made.error());
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(Error(os_error_text(errno)));
  FolderLock lock(fd);
  int taken;
  do {
    taken = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (taken != 0 && errno == EINTR);
  if (taken != 0) {
    if (errno != EWOULDBLOCK) return std::unexpected(Error(os_error_text(errno)));
    auto text = read_file(lock_file);
    return Busy{text ? std::string(text::trim(text::to_valid_utf8(*text))) : std::string()};
  }
  // Best effort: the lock holds whether or not the line is written.
  const std::string line = std::string(holder) + "\n";
  if (!holder.empty() && ::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, line.data(), line.size(), 0);
  return lock;
}

}  // namespace garvik::platform::fs
