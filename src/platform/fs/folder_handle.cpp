/*
 * Works on files through an open folder descriptor, so that names are resolved inside that folder
 * even if its path is renamed meanwhile. Names passed in for opening or writing must be a single
 * component. A RecordFileWriter goes through begin, any number of appends and one commit: the
 * bytes gather in a temporary in the same folder, close_for_commit notes the file's device and
 * inode, and the publish step gets that identity along with both names. A writer that ends without
 * a commit goes through abandon, a refused publish through failed_commit.
 */
#include "platform/fs/folder_handle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "platform/fs/file.h"
#include "platform/fs/publish_rename.h"
#include "platform/fs/temp_file.h"
#include "platform/text/utf8.h"

namespace garvik::platform::fs {

namespace {

Error os_error(int code) { return Error(os_error_text(code), code == ENOENT ? Error::Kind::not_found : Error::Kind::other); }

// One component: a name with a '/' or NUL would reach past the folder, ".." above it.
std::expected<void, Error> check_component(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::unexpected(Error(os_error_text(EINVAL)));
  }
  return {};
}

std::expected<void, Error> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error(os_error_text(errno)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<FolderHandle, Error> FolderHandle::open(const std::filesystem::path& path, bool make) {
  if (auto nul = refuse_nul_in_path(path.native()); !nul) return std::unexpected(std::move(nul.error()));
  if (make) {
    if (auto made = fs::create_directories(path); !made) return std::unexpected(std::move(made.error()));
  }
  // An empty path stands for the current folder. A link at the end of the path is followed here,
  // unlike in open_sub.
  const int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    if (code == ENOTDIR) return std::unexpected(Error(os_error_text(code), Error::Kind::not_regular));
    return std::unexpected(os_error(code));
  }
  return FolderHandle(fd);
}

std::expected<FolderHandle, Error> FolderHandle::open_sub(std::string_view name, bool make) const {
  if (auto valid = check_component(name); !valid) return std::unexpected(std::move(valid.error()));
  const std::string component(name);
  // EEXIST is let through because the open below decides whether what stands there is a folder;
  // two callers creating it at once can both succeed.
  if (make && ::mkdirat(fd(), component.c_str(), 0777) != 0 && errno != EEXIST) {
    return std::unexpected(os_error(errno));
  }
  const int fd = ::openat(this->fd(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return FolderHandle(fd);
  const int code = errno;
  // A link (ELOOP) or a file of another kind (ENOTDIR) at the name: never a folder of ours.
  if (code == ELOOP || code == ENOTDIR) return std::unexpected(Error(os_error_text(code), Error::Kind::not_regular));
  return std::unexpected(os_error(code));
}

// Lists through a descriptor of its own, so the caller's handle keeps its place. Names come
// unsorted, in the order the system gives them, and a folder that cannot be listed gives an empty
// result just like an empty one.
std::vector<std::string> list_folder(const FolderHandle& folder) {
  std::vector<std::string> names;
  auto own = folder.duplicate();
  if (!own) return names;
  DIR* dir = ::fdopendir(own->fd());
  if (dir == nullptr) return names;
  own->release();  // the listing owns it now
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// The callback runs while the folder is being read, so it is unspecified whether entries it adds
// or removes still turn up.
void for_each_folder_entry(const FolderHandle& folder, const std::function<void(const FolderEntry&)>& each) {
  auto own = folder.duplicate();
  if (!own) return;
  DIR* dir = ::fdopendir(own->fd());
  if (dir == nullptr) return;
  own->release();  // the listing owns it now
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      // File systems that do not tell the kind in the listing: asked of the entry itself, never of a link's target.
      struct stat st {};
      // An entry whose kind cannot be found out, for example because it has vanished since, is
      // skipped.
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // DT_LNK stands here for whatever is neither folder nor regular file; below, it becomes
      // other.
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    const FolderEntry::Kind kind = type == DT_DIR   ? FolderEntry::Kind::folder
                                   : type == DT_REG ? FolderEntry::Kind::regular
                                                    : FolderEntry::Kind::other;
    each(FolderEntry{name, kind});
  }
  ::closedir(dir);
}

int try_unnamed_file(const FolderHandle& folder) {
  // O_TMPFILE creates a file without a name, which is gone once closed, so the attempt leaves
  // nothing in the folder. The result is 0 or the errno of the refusal.
  const int fd = ::openat(folder.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

std::expected<FolderHandle, Error> FolderHandle::duplicate() const {
  // A description of its own, so that a listing through it starts at the beginning whatever others read.
  const int fd = ::openat(this->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  return FolderHandle(fd);
}

// Closes the descriptor held so far, takes the other's and leaves -1 behind, so that it has one
// owner. Without the self check, an object assigned to itself would close its own file.
OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<OpenFile, Error> open_regular_file_at(const FolderHandle& folder, std::string_view name,
                                                    bool follow_link) {
  if (auto valid = check_component(name); !valid) return std::unexpected(std::move(valid.error()));
  const std::string component(name);
  // O_NONBLOCK keeps a FIFO without a writer from blocking; the kind is then checked on the
  // descriptor, so it is that of the file actually opened.
  const int fd = ::openat(folder.fd(), component.c_str(),
                          O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    const int code = errno;
    // ELOOP: a link; ENXIO: a socket or a device without its driver.
    if (code == ELOOP || code == ENXIO) return std::unexpected(Error("Not a regular file", Error::Kind::not_regular));
    return std::unexpected(os_error(code));
  }
  // Owns the descriptor from here on, so the error returns below close it.
  OpenFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(Error(os_error_text(EISDIR), Error::Kind::not_regular));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error("Not a regular file", Error::Kind::not_regular));
  return file;
}

namespace {

std::expected<std::string, Error> read_at(const FolderHandle& folder, std::string_view name, std::uint64_t max_bytes,
                                          std::optional<std::string_view> too_large_text) {
  auto file = open_regular_file_at(folder, name);
  if (!file) return std::unexpected(std::move(file.error()));
  return read_open_regular_file(file->fd(), max_bytes, too_large_text);
}

}  // namespace

std::expected<std::string, Error> read_regular_file_at(const FolderHandle& folder, std::string_view name,
                                                       std::uint64_t max_bytes, std::string_view too_large_text) {
  return read_at(folder, name, max_bytes, too_large_text);
}

std::expected<std::string, Error> read_regular_file_head_at(const FolderHandle& folder, std::string_view name,
                                                            std::uint64_t max_bytes) {
  return read_at(folder, name, max_bytes, std::nullopt);
}

std::expected<RecordFileWriter, Error> RecordFileWriter::begin(const FolderHandle& folder, std::string_view name,
                                                               const RecordWriteOptions& options) {
  if (auto valid = check_component(name); !valid) return std::unexpected(std::move(valid.error()));
  // The writer keeps a handle of its own, so it does not depend on how long the caller's lives.
  auto own = folder.duplicate();
  if (!own) return std::unexpected(std::move(own.error()));
  for (int attempt = 0;; ++attempt) {
    const std::string_view stem = options.temp_stem.empty() ? name : options.temp_stem;
    std::string temp =
        options.hidden_ending.empty() ? atomic_temp_name(stem) : hidden_temp_name(stem, options.hidden_ending);
    const int fd = ::openat(own->fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            options.mode.value_or(0666));
    if (fd >= 0) {
      // Built before the mode is set, so that abandon can close and remove the file if fchmod
      // fails.
      RecordFileWriter writer(std::move(*own), std::string(name), std::move(temp), fd, options.sync);
      // The mode asked for is the file's, whatever the umask would make of it.
      if (options.mode && ::fchmod(fd, *options.mode) != 0) {
        Error error(os_error_text(errno));
        writer.abandon();
        return std::unexpected(std::move(error));
      }
      return writer;
    }
    // A leftover of a killed writer can hold a name; a fresh suffix gets past it.
    if (errno != EEXIST || attempt == 100) return std::unexpected(os_error(errno));
  }
}

// The source is marked done and loses its descriptor; otherwise its destructor would remove the
// temporary that now belongs to the new writer.
RecordFileWriter::RecordFileWriter(RecordFileWriter&& other) noexcept
    : folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      temp_name_(std::move(other.temp_name_)),
      fd_(std::exchange(other.fd_, -1)),
      sync_(other.sync_),
      done_(std::exchange(other.done_, true)) {}

RecordFileWriter::~RecordFileWriter() { abandon(); }

// Setting done_ first makes a second call do nothing, so the destructor can follow an explicit
// abandon. The descriptor may already be -1 when close_for_commit closed it; the unlink is done
// all the same.
void RecordFileWriter::abandon() {
  if (done_) return;
  done_ = true;
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  ::unlinkat(folder_.fd(), temp_name_.c_str(), 0);
}

// One failed write ends the writer: later appends and commits get the EBADF error.
std::expected<void, Error> RecordFileWriter::append(std::string_view bytes) {
  if (done_) return std::unexpected(Error(os_error_text(EBADF)));
  if (auto written = write_all(fd_, bytes); !written) {
    abandon();
    return written;
  }
  return {};
}

namespace {

std::mutex publish_probe_mutex;
RecordFileWriter::PublishProbe& publish_probe() {
  static RecordFileWriter::PublishProbe probe;
  return probe;
}
std::atomic<bool> plain_renames_only = false;

}  // namespace

void RecordFileWriter::set_publish_probe(PublishProbe probe) {
  std::lock_guard lock(publish_probe_mutex);
  publish_probe() = std::move(probe);
}

void RecordFileWriter::set_plain_renames_only(bool plain) { plain_renames_only = plain; }

std::string RecordFileWriter::published_swap_text(std::string_view temp_name) {
  return fmt::format("{} was replaced by another file before it was renamed into place; nothing was published",
                     text::to_valid_utf8(temp_name));
}

// Identity and sync need the open descriptor, so both come before close, and errno is saved after
// each because the next call may overwrite it. The error returned is the first failure's: if fsync
// and close both fail, it is that of fsync. Without sync_, synced counts as true.
std::expected<void, Error> RecordFileWriter::close_for_commit() {
  if (done_) return std::unexpected(Error(os_error_text(EBADF)));
  struct stat st {};
  const bool known = ::fstat(fd_, &st) == 0;
  const int stat_errno = errno;
  const bool synced = !sync_ || ::fsync(fd_) == 0;
  const int sync_errno = errno;
  // fd_ becomes -1 whatever close returns, so abandon does not close the number again.
  const bool closed = ::close(std::exchange(fd_, -1)) == 0;
  if (!known || !synced || !closed) {
    Error error(os_error_text(!known ? stat_errno : !synced ? sync_errno : errno));
    abandon();
    return std::unexpected(std::move(error));
  }
  device_ = static_cast<std::uint64_t>(st.st_dev);
  inode_ = static_cast<std::uint64_t>(st.st_ino);
  PublishProbe probe;
  {
    std::lock_guard lock(publish_probe_mutex);
    // Copied under the lock and called after its release, so a probe that calls set_publish_probe
    // does not deadlock. It runs when the temporary is complete and closed but not yet renamed.
    probe = publish_probe();
  }
  if (probe) probe(folder_.fd(), temp_name_, name_);
  return {};
}

std::expected<void, Error> RecordFileWriter::failed_commit(int code) {
  // EEXIST becomes refused, so a caller of commit_if_free can tell a taken name from other
  // failures by the kind.
  Error error = code == publish_swapped
                    ? Error(published_swap_text(temp_name_))
                    : Error(os_error_text(code), code == EEXIST ? Error::Kind::refused : Error::Kind::other);
  // The written file goes, and a link swapped in for it; an earlier file an undo could not put back stays.
  done_ = true;
  // With done_ set, the destructor does not unlink by name; the removal here gets the identity
  // saved at closing instead.
  remove_unpublished(folder_.fd(), temp_name_.c_str(), {device_, inode_});
  return std::unexpected(std::move(error));
}

std::expected<void, Error> RecordFileWriter::commit() {
  if (auto closed = close_for_commit(); !closed) return closed;
  const int code = publish_replacing(folder_.fd(), temp_name_.c_str(), name_.c_str(), {device_, inode_},
                                     plain_renames_only);
  if (code != 0) return failed_commit(code);
  done_ = true;
  // Syncing the folder lets the new name itself last through a crash; the result is not passed on,
  // as the file is already in place.
  if (sync_) ::fsync(folder_.fd());
  return {};
}

// Goes the same way as commit but through publish_if_free. The writer is finished after either
// outcome, so trying another name takes a new writer.
std::expected<void, Error> RecordFileWriter::commit_if_free() {
  if (auto closed = close_for_commit(); !closed) return closed;
  const int code = publish_if_free(folder_.fd(), temp_name_.c_str(), name_.c_str(), {device_, inode_},
                                   plain_renames_only);
  if (code != 0) return failed_commit(code);
  done_ = true;
  if (sync_) ::fsync(folder_.fd());
  return {};
}

std::expected<void, Error> write_file_atomic_at(const FolderHandle& folder, std::string_view name,
                                                std::string_view bytes, const RecordWriteOptions& options) {
  auto writer = RecordFileWriter::begin(folder, name, options);
  if (!writer) return std::unexpected(std::move(writer.error()));
  // No cleanup is needed here: append has already abandoned the writer when it fails.
  if (auto appended = writer->append(bytes); !appended) return appended;
  return writer->commit();
}

}  // namespace garvik::platform::fs
