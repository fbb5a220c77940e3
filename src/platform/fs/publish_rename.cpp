#include "platform/fs/publish_rename.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "platform/fs/file.h"

namespace garvik::platform::fs {

namespace {

// A file system that knows no rename flags refuses them with one of these.
bool lacks_flags(int code) { return code == EINVAL || code == ENOSYS || code == ENOTSUP; }

bool is_written(int dir, const char* name, const WrittenFile& written) {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         static_cast<std::uint64_t>(st.st_dev) == written.device &&
         static_cast<std::uint64_t>(st.st_ino) == written.inode;
}

// A rename has landed what stood at the temporary's name where nothing was. It stays only when it is the written
// file; anything else goes back to the temporary's name, or is unlinked where it cannot.
int landed_alone(int dir, const char* temp, const char* name, const WrittenFile& written) {
  if (is_written(dir, name, written)) return 0;
  if (::renameat(dir, name, dir, temp) != 0) ::unlinkat(dir, name, 0);
  return publish_swapped;
}

int publish_plainly_replacing(int dir, const char* temp, const char* name, const WrittenFile& written) {
  // A second name keeps the old target until the landed file is known to be the written one.
  const std::string keep = atomic_temp_name(name);
  const bool kept = ::linkat(dir, name, dir, keep.c_str(), 0) == 0;
  if (::renameat(dir, temp, dir, name) != 0) {
    const int code = errno;
    if (kept) ::unlinkat(dir, keep.c_str(), 0);
    return code;
  }
  if (is_written(dir, name, written)) {
    if (kept) ::unlinkat(dir, keep.c_str(), 0);
    return 0;
  }
  if (!kept || ::renameat(dir, keep.c_str(), dir, name) != 0) {
    if (kept) ::unlinkat(dir, keep.c_str(), 0);
    landed_alone(dir, temp, name, written);
  }
  return publish_swapped;
}

// The writers of this process publish one at a time: a check would otherwise take another writer's file, landed at
// the same name a moment later, for one swapped in, and both would undo.
std::mutex publishing;

int publish_alone(int dir, const char* temp, const char* name, const WrittenFile& written, bool plain_only) {
  if (!plain_only) {
    if (::renameat2(dir, temp, dir, name, RENAME_NOREPLACE) == 0) return landed_alone(dir, temp, name, written);
    if (!lacks_flags(errno)) return errno;
    // A hard link is just as exclusive.
    if (::linkat(dir, temp, dir, name, 0) == 0) {
      if (!is_written(dir, name, written)) {
        ::unlinkat(dir, name, 0);
        return publish_swapped;
      }
      ::unlinkat(dir, temp, 0);
      return 0;
    }
    // EPERM from linkat(2) on a file of our own means the file system makes no hard links at all.
    if (errno != EPERM && errno != ENOTSUP && errno != ENOSYS) return errno;
  }
  // Neither: a look and a plain rename, exclusive only among writers that agree first who may write the name.
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  if (::renameat(dir, temp, dir, name) != 0) return errno;
  return landed_alone(dir, temp, name, written);
}

int publish_over(int dir, const char* temp, const char* name, const WrittenFile& written, bool plain_only) {
  if (plain_only) return publish_plainly_replacing(dir, temp, name, written);
  // A target that comes and goes meanwhile is met again, a few times at most.
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (::renameat2(dir, temp, dir, name, RENAME_EXCHANGE) == 0) {
      // The landed entry at the name, the old target at the temporary's name.
      if (!is_written(dir, name, written)) {
        ::renameat2(dir, temp, dir, name, RENAME_EXCHANGE);
        return publish_swapped;
      }
      if (::unlinkat(dir, temp, 0) != 0 && errno == EISDIR) {
        // A file never replaces a folder: a plain rename would have refused it.
        ::renameat2(dir, temp, dir, name, RENAME_EXCHANGE);
        return EISDIR;
      }
      return 0;
    }
    const int code = errno;
    if (lacks_flags(code)) return publish_plainly_replacing(dir, temp, name, written);
    if (code != ENOENT) return code;
    // Nothing at the name, or nothing at the temporary's (the no-replace rename tells which).
    const int free = publish_alone(dir, temp, name, written, false);
    if (free != EEXIST) return free;
  }
  return EEXIST;
}

}  // namespace

int publish_if_free(int dir, const char* temp, const char* name, const WrittenFile& written, bool plain_only) {
  std::lock_guard lock(publishing);
  return publish_alone(dir, temp, name, written, plain_only);
}

int publish_replacing(int dir, const char* temp, const char* name, const WrittenFile& written, bool plain_only) {
  std::lock_guard lock(publishing);
  return publish_over(dir, temp, name, written, plain_only);
}

}  // namespace garvik::platform::fs
