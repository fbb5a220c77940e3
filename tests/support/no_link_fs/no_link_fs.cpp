// Preloaded into a test's child process, it makes every file system look like the FUSE and shared-folder mounts
// that offer neither a no-replace rename nor hard links: renameat2 with RENAME_NOREPLACE answers EINVAL and link(2)
// answers EPERM, while plain renames go on working.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

extern "C" {

int renameat2(int old_dir, const char* old_path, int new_dir, const char* new_path, unsigned int flags) {
  if (flags & RENAME_NOREPLACE) {
    errno = EINVAL;
    return -1;
  }
  if (flags != 0) {
    errno = EINVAL;
    return -1;
  }
  return renameat(old_dir, old_path, new_dir, new_path);
}

int link(const char* from, const char* to) {
  (void)from;
  (void)to;
  errno = EPERM;
  return -1;
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  (void)from_dir;
  (void)from;
  (void)to_dir;
  (void)to;
  (void)flags;
  errno = EPERM;
  return -1;
}

}  // extern "C"
