#pragma once
// Files reached from an open folder rather than by path: every name below the folder is opened one component at a
// time with openat(2) and never through a symbolic link, so nothing put in the folder's place after it was opened,
// nor a link swapped in for one of its sub-folders between a look and an open, can steer a read or a write
// elsewhere. Renames go between descriptors too. Nothing here knows what the files hold.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"

namespace garvik::platform::fs {

// An open file or folder, owned: closed when it goes.
class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  int fd() const { return fd_; }
  // The descriptor, no longer owned.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// An open folder, owned: the base the functions below start from.
class FolderHandle {
 public:
  FolderHandle() = default;
  explicit FolderHandle(int fd) : descriptor_(fd) {}

  int fd() const { return descriptor_.fd(); }
  explicit operator bool() const { return fd() >= 0; }

  // Opens the folder at `path`, made (with its ancestors) first when `make`. The path is the caller's choice, so a
  // link in it is followed; only what lies below the folder is opened without following links.
  static std::expected<FolderHandle, Error> open(const std::filesystem::path& path, bool make);

  // The folder `name` (one component, no '/') of this folder, never through a link; made (0777 before the umask)
  // when missing and `make`. Errors have kinds: not_found when missing and not made, not_regular when a link or
  // anything but a folder stands at the name, other with the system's text.
  std::expected<FolderHandle, Error> open_sub(std::string_view name, bool make) const;

  // Gives up ownership of the descriptor.
  int release() { return descriptor_.release(); }

  // A second descriptor of the same folder, with a reading position of its own.
  std::expected<FolderHandle, Error> duplicate() const;

 private:
  OpenFile descriptor_;
};

// The names in an open folder, "." and ".." left out; none when it cannot be listed.
std::vector<std::string> list_folder(const FolderHandle& folder);

// One entry of a folder listing, of the kind the entry itself is (a link is a link, whatever it leads to).
struct FolderEntry {
  enum class Kind { folder, regular, other };
  std::string_view name;
  Kind kind = Kind::other;
};
// Calls `each` with every entry of an open folder, "." and ".." left out, as the listing streams: a folder of a
// million files costs no list of them. Nothing when it cannot be listed; an entry whose kind cannot be learnt is left
// out.
void for_each_folder_entry(const FolderHandle& folder, const std::function<void(const FolderEntry&)>& each);

// Makes a file with no name in `folder` (O_TMPFILE) and drops it at once, so nothing ever shows there: 0 when the
// kernel made it, else its errno (EOPNOTSUPP or EISDIR where the file system makes no unnamed files).
int try_unnamed_file(const FolderHandle& folder);

// Reads the regular file `name` of `folder`, never through a link and never waiting on a FIFO or device, of at most
// `max_bytes` bytes; the size is judged before a byte is read, so a huge sparse file costs nothing. Kinds: not_found,
// not_regular (a link, a folder, anything but a regular file), too_large with `too_large_text`.
std::expected<std::string, Error> read_regular_file_at(const FolderHandle& folder, std::string_view name,
                                                       std::uint64_t max_bytes, std::string_view too_large_text);
// The same for the first `max_bytes` bytes only of a regular file of any size.
std::expected<std::string, Error> read_regular_file_head_at(const FolderHandle& folder, std::string_view name,
                                                            std::uint64_t max_bytes);

// Opens the regular file `name` of `folder` for reading, never waiting, with
// the kinds of read_regular_file_at. A link at the name is refused, unless `follow_link` (for a file whose readers
// may be pointed elsewhere on purpose; only the name itself may then be a link, never a folder on the way).
std::expected<OpenFile, Error> open_regular_file_at(const FolderHandle& folder, std::string_view name,
                                                    bool follow_link = false);

// How a RecordFileWriter names its temporary file and lands it.
struct RecordWriteOptions {
  // What the temporary's name is made from, when not the target's name (one that could not show in a listing).
  std::string_view temp_stem;
  // Empty: "<name>.tmp-<pid>.<n>.<hex>", the temporary of write_file_atomic. Else the hidden
  // ".<name>.<pid>-<n>-<hex><ending>" of create_exclusive_temp.
  std::string_view hidden_ending;
  // fsync before the rename (and the folder after it): a record must survive a power cut whole or not at all.
  bool sync = true;
  // The new file's permission bits (before the umask only when not given).
  std::optional<unsigned> mode;
};

// A file written in pieces into a temporary made O_CREAT|O_EXCL|O_NOFOLLOW beside its target, then landed by one
// rename between descriptors. Every append writes all its bytes or fails; the temporary never outlives a failure
// nor a writer dropped before its commit. It keeps a descriptor of its own of the folder.
//
// What lands at the name is the file written through the descriptor, or nothing: a rename moves whatever is at the
// temporary's name, so the entry it lands is checked (device and inode, never through a link) to be the written
// file, and undone when it is not. Over a target the temporary and the target are exchanged, so an undo gives the
// old target back, and a hard link keeps the old target until the check on every path. A failed check is an error
// with published_swap_text(); a link swapped in at the temporary's name is removed, and nothing else but the written
// file ever is: an old target that cannot be put back stays where it is.
class RecordFileWriter {
 public:
  static std::expected<RecordFileWriter, Error> begin(const FolderHandle& folder, std::string_view name,
                                                      const RecordWriteOptions& options = {});
  RecordFileWriter(RecordFileWriter&& other) noexcept;
  RecordFileWriter& operator=(RecordFileWriter&&) = delete;
  ~RecordFileWriter();

  std::expected<void, Error> append(std::string_view bytes);
  // The temporary's descriptor, for a check of what was written before it lands (read it through /proc/self/fd).
  int fd() const { return fd_; }
  const std::string& temp_name() const { return temp_name_; }

  // Lands the file over whatever is at the name.
  std::expected<void, Error> commit();
  // Lands the file only where nothing is at the name (a dangling link counts as taken): when the name is taken, the
  // error "File exists (os error 17)" of kind `refused`, and the temporary is removed. Where the file system
  // can refuse a taken name neither by itself nor by a hard link, a look just before a plain rename.
  std::expected<void, Error> commit_if_free();
  // Removes the temporary; later calls fail.
  void abandon();

  // The error of a commit that found another file than the written one at the temporary's name.
  static std::string published_swap_text(std::string_view temp_name);

  // A test seam, process-wide: called with the folder's descriptor, the temporary's name and the target's name just
  // before a commit renames the temporary into place, so a test can change what stands at either name. Empty to
  // clear. Tests only.
  using PublishProbe = std::function<void(int folder_fd, const std::string& temp_name, const std::string& name)>;
  static void set_publish_probe(PublishProbe probe);
  // The same: makes commits behave as on a file system without exchanging or no-replace renames.
  static void set_plain_renames_only(bool plain);

 private:
  RecordFileWriter(FolderHandle folder, std::string name, std::string temp_name, int fd, bool sync)
      : folder_(std::move(folder)), name_(std::move(name)), temp_name_(std::move(temp_name)), fd_(fd), sync_(sync) {}
  std::expected<void, Error> close_for_commit();
  std::expected<void, Error> failed_commit(int code);

  FolderHandle folder_;
  std::string name_;
  std::string temp_name_;
  int fd_ = -1;
  bool sync_ = true;
  bool done_ = false;
  // The written file's identity, taken from its descriptor before it is closed for the commit.
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

// The whole file at once through a RecordFileWriter: the old file or the whole new one, never a part.
std::expected<void, Error> write_file_atomic_at(const FolderHandle& folder, std::string_view name, std::string_view bytes,
                                                const RecordWriteOptions& options = {});

}  // namespace garvik::platform::fs
