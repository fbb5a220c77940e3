#pragma once
// Whole-file reads and writes with error texts in the system's own words: the description followed by
// " (os error N)", for example "No such file or directory (os error 2)".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace garvik::platform::fs {

// "{description} (os error {code})" for an errno value.
std::string os_error_text(int code);

// The system reads a path only up to its first NUL, so such a path would name another file than the one meant.
// Every path that comes from outside goes through this before anything is opened or created under it:
// "Path contains a NUL character".
std::expected<void, Error> refuse_nul_in_path(std::string_view path);

std::expected<std::string, Error> read_file(const std::filesystem::path& path);
// Reads a file that must hold UTF-8 text ("stream did not contain valid UTF-8" otherwise).
std::expected<std::string, Error> read_text_file(const std::filesystem::path& path);

// Reads a regular file of at most `max_bytes` bytes, for paths that come from outside. The file is opened without
// waiting, so a FIFO or device never blocks the caller; a folder fails with the system's own text ("Is a directory
// (os error 21)"), any other kind of file with "Not a regular file", a path holding NUL with "Path contains a NUL
// character", and a larger file (also one that grows while it is read) with `too_large_text`.
// Errors have kinds: not_found when nothing is there, not_regular for a folder or any other kind of file, too_large.
std::expected<std::string, Error> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                    std::string_view too_large_text);
// The same, for the first `max_bytes` bytes only of a file of any size.
std::expected<std::string, Error> read_regular_file_head(const std::filesystem::path& path, std::uint64_t max_bytes);

// Reads the open regular file `fd` (not closed here) from where it stands, at most `max_bytes` bytes: with a
// `too_large_text`, a larger file (judged by its size first, and again while it grows) fails with it, kind
// too_large; without, reading stops after `max_bytes`.
std::expected<std::string, Error> read_open_regular_file(int fd, std::uint64_t max_bytes,
                                                         std::optional<std::string_view> too_large_text);

// The name write_file_atomic gives its temporary beside `target_name`: "<target_name>.tmp-<pid>.<n>.<hex>", unique
// to this process and call.
std::string atomic_temp_name(std::string_view target_name);

// Creates or truncates the file and writes the bytes in place.
std::expected<void, Error> write_file(const std::filesystem::path& path, std::string_view bytes);

struct AtomicWriteOptions {
  // The new file takes the permission bits of the file it replaces, so saving over a private file (a user's own
  // text, say) never leaves it readable to others. Without an existing file it gets 0666 before the umask.
  bool keep_permissions = false;
  // The new file's permission bits, whatever the replaced file had (0600 for a file holding a secret).
  std::optional<unsigned> mode;
};

// The start of `name` that leaves `extra` bytes of a folder entry's 255 for what a temporary adds to it, cut between
// characters: a temporary named after its target fits wherever the target does.
std::string_view name_within_entry(std::string_view name, std::size_t extra);

// Writes the bytes to a fresh temporary file beside the target, syncs it and renames it over the target, so a
// reader sees either the old file or the whole new one. The temporary file never outlives a failure.
std::expected<void, Error> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                             AtomicWriteOptions options = {});

// Removes what write_file_atomic and write_new_file left beside `path` when a writer was killed mid-write: regular
// files of this user named as their temporary files are ("<name>.tmp-<pid>.<n>.<hex>"), whose writing process is
// gone or that are over an hour old. Nothing else is touched, and errors are ignored: the next call tries again.
void remove_stale_temp_files(const std::filesystem::path& path);

// The same synced temporary file, installed without ever replacing a file: under the path's name, else the first
// free of "<stem>-1<ext>" to "<stem>-999<ext>". Returns the name it took. Writers racing for one name each get
// their own.
std::expected<std::filesystem::path, Error> write_new_file(const std::filesystem::path& path, std::string_view bytes);

// Renames without ever replacing `to` (a dangling symbolic link counts as taken): 0, or the errno, EEXIST when the
// target is taken. ENOTSUP where the file system offers neither a no-replace rename nor hard links (some FUSE and
// shared-folder mounts); both files are then left as they were.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// rename_no_replace, and where the file system cannot refuse a taken name by itself, a look just before a plain
// rename: exclusive only against writers that first agree among themselves who may write `to` (a lock or a claim).
int rename_if_free(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates the folder and its missing ancestors (permissions 0777 before the umask). A path holding NUL is refused
// with "Path contains a NUL character" and nothing is created.
std::expected<void, Error> create_directories(const std::filesystem::path& path);

// A folder only this user may enter: created 0700 (its parents as create_directories makes them) or, when it is
// there, accepted only as a real directory (not a link) owned by this user, and narrowed to 0700. Anything else is
// an error naming the path, so that nothing is written where another user could read or replace it.
std::expected<void, Error> create_private_directory(const std::filesystem::path& path);

}  // namespace garvik::platform::fs
