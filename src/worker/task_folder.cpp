/*
 * Hands a task folder to one attempt at a time and clears away folders that no attempt holds, with
 * flock on a lock file inside the folder as the test for both. A claim makes the folder, locks the
 * file, checks that the file still has its name and then deletes the other contents; the open
 * descriptor goes into the returned object and keeps the lock until it is closed. The sweep takes
 * the same lock and makes the same check before it deletes a whole folder.
 */
#include "worker/task_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "platform/fs/file.h"
#include "platform/text/utf8.h"

namespace garvik::worker {

namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& path) { return platform::text::to_valid_utf8(path.native()); }

Error os_error(int code) { return Error(platform::fs::os_error_text(code)); }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The lock is only worth anything while the lock file still has its name: a sweeper may have removed the folder
// between our open and our lock.
bool still_named(int fd, const fs::path& lock_path) {
  struct stat held {}, named {};
  // fstat describes the file we opened even after it was unlinked, while lstat describes whatever
  // has the name now; if either call fails, the lock counts as lost.
  return ::fstat(fd, &held) == 0 && ::lstat(lock_path.c_str(), &named) == 0 && same_file(held, named);
}

// Lists everything first, so the callers delete entries with no directory iteration still open.
// When reading fails part-way, the entries found so far come back along with the error.
std::vector<fs::path> entries_of(const fs::path& folder, std::error_code& error) {
  std::vector<fs::path> entries;
  fs::directory_iterator it(folder, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) entries.push_back(it->path());
  return entries;
}

}  // namespace

std::expected<std::optional<TaskFolder>, Error> TaskFolder::claim(const fs::path& folder) {
  const auto failed = [&](Error cause) {
    return std::unexpected(std::move(cause).context(fmt::format("could not create task folder {}", shown(folder))));
  };
  // The system calls below take C strings and would stop at an embedded NUL, acting on a shorter
  // path than the one asked for.
  if (auto nul = platform::fs::refuse_nul_in_path(folder.native()); !nul) return failed(std::move(nul.error()));
  const fs::path lock_path = folder / task_lock_name;
  // A sweeper removing the folder under us makes us start over; twice in a row is no longer chance.
  for (int round = 0; round < 3; ++round) {
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return failed(os_error(errno));
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
      if (errno == ENOENT) continue;
      return failed(os_error(errno));
    }
    if (!S_ISDIR(info.st_mode)) return failed(os_error(ENOTDIR));
    // O_CLOEXEC matters for the lock: a program started from here would otherwise inherit the
    // descriptor and keep the flock after this process died.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      return failed(os_error(errno));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK) return std::optional<TaskFolder>();
      return failed(os_error(error));
    }
    if (!still_named(fd, lock_path)) {
      ::close(fd);
      continue;
    }
    // From here the descriptor has an owner, so the error return below also gives up the lock.
    TaskFolder claimed(folder, fd);
    std::error_code error;
    for (const fs::path& entry : entries_of(folder, error)) {
      if (entry.filename() == task_lock_name) continue;
      std::error_code removed;
      fs::remove_all(entry, removed);
      if (removed && !error) error = removed;
    }
    if (error) {
      return std::unexpected(os_error(error.value()).context(fmt::format("could not empty task folder {}", shown(folder))));
    }
    return std::optional<TaskFolder>(std::move(claimed));
  }
  return failed(os_error(ENOENT));
}

// The source is left with -1, so the descriptor is closed by one owner only.
TaskFolder::TaskFolder(TaskFolder&& other) noexcept
    : path_(std::move(other.path_)), lock_fd_(std::exchange(other.lock_fd_, -1)) {}

TaskFolder& TaskFolder::operator=(TaskFolder&& other) noexcept {
  if (this != &other) {
    if (lock_fd_ >= 0) ::close(lock_fd_);
    path_ = std::move(other.path_);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
  }
  return *this;
}

TaskFolder::~TaskFolder() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

StaleSweep remove_stale_task_folders(const fs::path& root) {
  StaleSweep sweep;
  std::error_code listed;
  const std::vector<fs::path> folders = entries_of(root, listed);
  if (listed && listed != std::errc::no_such_file_or_directory) {
    sweep.failed.emplace_back(shown(root), os_error(listed.value()));
  }
  for (const fs::path& folder : folders) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    const fs::path lock_path = folder / task_lock_name;
    if (::lstat(lock_path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    // Opened without O_CREAT: a lock file that went away since the lstat is not made anew, and the
    // folder is skipped.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    // Held: a live attempt's folder, this process's or another worker's.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !still_named(fd, lock_path)) {
      ::close(fd);
      continue;
    }
    // Removed while locked, so a new attempt of the same task cannot claim it half-way through.
    std::error_code removed;
    fs::remove_all(folder, removed);
    ::close(fd);
    if (removed) {
      sweep.failed.emplace_back(shown(folder), os_error(removed.value()));
    } else {
      ++sweep.removed;
    }
  }
  return sweep;
}

}  // namespace garvik::worker
