#pragma once
// Exclusive temporary files beside a target, for writers that must check what they wrote before renaming it into
// place. The name is '.', the given name (cut to fit a folder entry), '.', a suffix unique to this process and
// call, then the given ending, so it is hidden, recognisable by its ending, and never shared with another writer:
// the file is created with O_EXCL, and a name that exists already is simply skipped for the next one.

#include <expected>
#include <filesystem>
#include <string_view>
#include <utility>

#include "platform/error/error.h"
#include "platform/fs/folder_handle.h"

namespace garvik::platform::fs {

// Owns the open descriptor; the file itself stays on disk until remove() or a rename by the caller.
class TempFile {
 public:
  TempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }

  // Writes every byte (retrying short writes) and closes the descriptor; a failed close is a failed write.
  std::expected<void, Error> write_and_close(std::string_view bytes);
  // Deletes the file, ignoring any error (it may be gone already).
  void remove() const;

 private:
  std::filesystem::path path_;
  int fd_;
};

// The hidden name create_exclusive_temp tries next for `name` and `ending`: ".<name>.<pid>-<n>-<hex><ending>".
std::string hidden_temp_name(std::string_view name, std::string_view ending);

// Creates the file (mode 0666 before the umask) in `folder` ("" for the working folder). System errors come back
// as os_error_text.
std::expected<TempFile, Error> create_exclusive_temp(const std::filesystem::path& folder, std::string_view name,
                                                     std::string_view ending);

// Removes from the open `folder` (not below it) the temporary files that the writers here leave behind when their
// process is killed: the hidden ".<name>.<pid>-<n>-<hex><ending>" files above and the "<name>.tmp-<pid>.<n>.<hex>"
// files of write_file_atomic, where the process <pid> no longer runs. Files of running processes, this one
// included, and every other name are left alone; what is looked at and removed is reached through the folder,
// never through a link. Returns how many were removed.
std::size_t remove_orphaned_temp_files(const FolderHandle& folder, std::string_view ending);

}  // namespace garvik::platform::fs
