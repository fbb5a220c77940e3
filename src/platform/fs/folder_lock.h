#pragma once
// FolderLock: one writer at a time for a folder, across processes. It is an
// exclusive flock(2) on a lock file that is created when missing and never
// deleted, so the kernel gives it back when its holder ends in any way, kill -9
// included, and no stale lock is ever left to judge. The holder writes a line
// saying who it is into the file, which a refused writer quotes. Programs that
// cannot call flock(2) take the same lock through util-linux flock(1).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/error/error.h"
#include "platform/fs/folder_handle.h"

namespace garvik::platform::fs {

class FolderLock {
 public:
  FolderLock(FolderLock &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FolderLock &operator=(FolderLock &&) = delete;
  ~FolderLock();

  // Who holds the lock, as its holder wrote it ("garvik pid 1234"); empty when
  // it wrote nothing readable.
  struct Busy {
    std::string holder;
  };
  // Takes the lock of the lock file `name` of an open folder (made when missing, never through a link) without
  // waiting: the lock, Busy when another holder has it, or an error when the lock file cannot be made or opened.
  // Anything but a regular file at the name is an error of kind not_regular. `holder` is what this holder writes
  // into the file.
  static std::expected<std::variant<FolderLock, Busy>, Error> try_take(const FolderHandle &folder,
                                                                       std::string_view name, std::string_view holder);

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace garvik::platform::fs
