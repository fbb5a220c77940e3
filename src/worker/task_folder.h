#pragma once
// Upload-back task folders as a worker process owns them. Each attempt of a task starts from an empty folder, so a
// file an earlier attempt left there is never taken for one that was there before the job. The folder carries a
// lock file that its attempt keeps locked (flock) for as long as it runs; the system drops the lock when the
// process dies, however it dies, so a folder whose lock no one holds is what a dead attempt left behind, and a
// starting worker may remove it. Folders without the lock file are never touched: they are not a worker's.
//
// Several worker processes may share one parent folder (every worker of a user shares the default one): a live
// process's folders stay locked and so are left alone.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"

namespace garvik::worker {

// The lock file's name inside a task folder.
inline constexpr std::string_view task_lock_name = ".garvik-worker-task";

class TaskFolder {
 public:
  // Creates the folder (its parent must exist) or empties it, and locks it for this attempt. None when another
  // attempt holds it right now; an error when it cannot be made, is not a real folder, or cannot be emptied.
  static std::expected<std::optional<TaskFolder>, Error> claim(const std::filesystem::path& folder);

  TaskFolder(TaskFolder&& other) noexcept;
  TaskFolder& operator=(TaskFolder&& other) noexcept;
  TaskFolder(const TaskFolder&) = delete;
  TaskFolder& operator=(const TaskFolder&) = delete;
  // Lets go of the lock; the folder stays as it is (the owner removes it first).
  ~TaskFolder();

  const std::filesystem::path& path() const { return path_; }

 private:
  TaskFolder(std::filesystem::path path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}
  std::filesystem::path path_;
  int lock_fd_ = -1;
};

// Removes the task folders directly under `root` that carry an unheld lock file (links are not followed): how
// many went, and each folder (or the root) that could not be cleaned with its error. A missing root holds nothing.
struct StaleSweep {
  std::size_t removed = 0;
  std::vector<std::pair<std::string, Error>> failed;
};
StaleSweep remove_stale_task_folders(const std::filesystem::path& root);

}  // namespace garvik::worker
