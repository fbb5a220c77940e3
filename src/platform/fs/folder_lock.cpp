/*
 * Opens or creates a lock file inside an open folder, checks that it is a regular file, then asks
 * for an exclusive flock without waiting. The caller gets either the object whose descriptor
 * carries the lock until destruction, or the text found in the file. That text is rewritten only
 * once the lock is won, so a refused caller changes nothing in it.
 */
#include "platform/fs/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs/file.h"
#include "platform/text/utf8.h"

namespace garvik::platform::fs {

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::variant<FolderLock, FolderLock::Busy>, Error> FolderLock::try_take(const FolderHandle &folder,
                                                                                      std::string_view name,
                                                                                      std::string_view holder) {
  // Never through a link, never waiting on a FIFO: whatever else stands at the name is no lock.
  const std::string file(name);
  const int fd =
      ::openat(folder.fd(), file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
  if (fd < 0) {
    const int code = errno;
    if (code == ELOOP || code == ENXIO || code == EISDIR) return std::unexpected(Error("Not a regular file", Error::Kind::not_regular));
    return std::unexpected(Error(os_error_text(code)));
  }
  // Owns the descriptor from here on, so each early return below closes it.
  FolderLock lock(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(Error(os_error_text(errno)));
  // Opened read-write, a FIFO gets past openat on Linux, so the type is checked on the descriptor
  // itself.
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error("Not a regular file", Error::Kind::not_regular));
  int taken;
  do {
    taken = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (taken != 0 && errno == EINTR);
  if (taken != 0) {
    if (errno != EWOULDBLOCK) return std::unexpected(Error(os_error_text(errno)));
    std::string text(256, '\0');
    const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return Busy{std::string(text::trim(text::to_valid_utf8(text)))};
  }
  // Best effort: the lock holds whether or not the line is written.
  const std::string line = std::string(holder) + "\n";
  // Truncated first, so a shorter line leaves no tail of a longer earlier one.
  if (!holder.empty() && ::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, line.data(), line.size(), 0);
  return lock;
}

}  // namespace garvik::platform::fs
