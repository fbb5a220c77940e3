/*
 * Reads whole files into strings and puts strings into files through POSIX calls, handing failures
 * back as Error values. Reads limited to regular files check kind and size on the open descriptor,
 * then loop until the end or the limit. The replacing and the never-replacing write share one
 * path: write_synced_temp fills and syncs a temporary beside the target, a rename gives it its
 * final name, and sync_parent syncs the folder. unique_suffix and temp_file_writer must agree on
 * the temporary's name, since remove_stale_temp_files recognises leftovers by it.
 */
#include "platform/fs/file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "platform/text/utf8.h"

namespace garvik::platform::fs {

namespace {

// Reads errno when called, so it has to run before close, unlink or another call that may change
// it.
Error os_error() { return Error(os_error_text(errno)); }

// write may take only part of the bytes, so the loop drops what was taken and offers the rest: of
// 10 bytes with 4 taken, the next round offers 6.
std::expected<void, Error> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The process id separates running processes, the counter separates calls within one process, and
// the random part helps when a later process gets the same id and counts from 0 again. The counter
// is shared between threads and therefore atomic; each thread has its own generator, which needs
// no lock.
std::string unique_suffix() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format("{}.{}.{:x}", ::getpid(), counter++, random() & 0xffffff);
}

}  // namespace

// Steps back from the cut while the byte there is a UTF-8 continuation byte, so a character is
// dropped whole. With extra 20, keep starts at 235; in a 255-byte name that opens with 83
// three-byte characters, byte 235 is the second byte of the character starting at 234, so 234
// bytes stay. name[keep] is in range because shorter names have already returned.
std::string_view name_within_entry(std::string_view name, std::size_t extra) {
  constexpr std::size_t entry_bytes = 255;
  std::size_t keep = extra < entry_bytes ? entry_bytes - extra : 0;
  if (name.size() <= keep) return name;
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return name.substr(0, keep);
}

std::string os_error_text(int code) {
  char buffer[256];
  // This is the GNU form of strerror_r, which may return a fixed text and leave the buffer unused,
  // so only the returned pointer counts.
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  std::string description(text);
  // The C library's texts are sentences without a final stop; keep them as they are.
  return fmt::format("{} (os error {})", description, code);
}

std::expected<void, Error> refuse_nul_in_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected(Error("Path contains a NUL character"));
  return {};
}

std::expected<std::string, Error> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error());
  std::string out;
  struct stat st {};
  // The size is only a hint for the allocation: files under /proc report 0 though they have
  // contents, so the loop below reads until read returns 0.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error error = os_error();
      ::close(fd);
      return std::unexpected(std::move(error));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<std::string, Error> read_text_file(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return bytes;
  if (!text::is_valid_utf8(*bytes)) return std::unexpected(Error("stream did not contain valid UTF-8"));
  return bytes;
}

namespace {

// read_regular_file and read_regular_file_head: at most `max_bytes`, and then either the too-large error or, for a
// head, just what was read.
std::expected<std::string, Error> read_regular(const std::filesystem::path& path, std::uint64_t max_bytes,
                                               std::optional<std::string_view> too_large_text) {
  if (auto nul = refuse_nul_in_path(path.native()); !nul) return std::unexpected(std::move(nul.error()));
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, and O_NOCTTY keeps a
  // terminal from becoming this process's controlling terminal. The kind is checked after the
  // open, on the descriptor.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int code = errno;
    return std::unexpected(Error(os_error_text(code), code == ENOENT ? Error::Kind::not_found : Error::Kind::other));
  }
  auto read = read_open_regular_file(fd, max_bytes, too_large_text);
  ::close(fd);
  return read;
}

}  // namespace

// fstat asks about the open descriptor, so kind and size belong to the file that is read even if
// its path is renamed meanwhile. With no text, max_bytes 0 never enters the loop and gives an
// empty string.
std::expected<std::string, Error> read_open_regular_file(int fd, std::uint64_t max_bytes,
                                                         std::optional<std::string_view> too_large_text) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(Error(os_error_text(EISDIR), Error::Kind::not_regular));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error("Not a regular file", Error::Kind::not_regular));
  if (too_large_text && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return std::unexpected(Error(std::string(*too_large_text), Error::Kind::too_large));
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), max_bytes)));
  char buffer[1 << 16];
  while (out.size() < max_bytes || too_large_text) {
    // For a head of 100000 bytes the first read asks for at most 65536 and, if that is filled, the
    // second for at most 34464, so out never passes the limit. With a text the full buffer is
    // asked for, so that bytes beyond the limit show up and are reported.
    const std::size_t want = too_large_text ? sizeof buffer : std::min<std::uint64_t>(sizeof buffer, max_bytes - out.size());
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error());
    }
    if (n == 0) break;
    if (too_large_text && out.size() + static_cast<std::uint64_t>(n) > max_bytes) {
      return std::unexpected(Error(std::string(*too_large_text), Error::Kind::too_large));
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::string atomic_temp_name(std::string_view target_name) {
  // Made first, because its length decides how much of the target's name fits.
  const std::string suffix = ".tmp-" + unique_suffix();
  return std::string(name_within_entry(target_name, suffix.size())) + suffix;
}

std::expected<std::string, Error> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                    std::string_view too_large_text) {
  return read_regular(path, max_bytes, too_large_text);
}

std::expected<std::string, Error> read_regular_file_head(const std::filesystem::path& path, std::uint64_t max_bytes) {
  return read_regular(path, max_bytes, std::nullopt);
}

std::expected<void, Error> write_file(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error());
  auto written = write_all(fd, bytes);
  // close can report a late write error, so its result counts; when writing has already failed,
  // that earlier error is returned.
  if (::close(fd) != 0 && written) return std::unexpected(os_error());
  return written;
}

namespace {

// Writes the bytes to a fresh temporary file beside the target and syncs it; the file is gone again on failure.
std::expected<std::filesystem::path, Error> write_synced_temp(const std::filesystem::path& path,
                                                              std::string_view bytes, AtomicWriteOptions options) {
  const std::filesystem::path temp = path.parent_path() / atomic_temp_name(path.filename().native());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error());
  auto fail = [&](Error error) -> std::expected<std::filesystem::path, Error> {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };
  // Set-id bits are not carried over: a copy must not gain rights the writer never meant to grant.
  if (struct stat old {}; options.keep_permissions && ::stat(path.c_str(), &old) == 0) {
    // Runs before the bytes go in, so the contents are not written while the file still has its
    // creation bits.
    if (::fchmod(fd, old.st_mode & 0777) != 0) return fail(os_error());
  }
  // Comes second, so an explicit mode wins over the kept bits; fchmod is not subject to the umask.
  if (options.mode && ::fchmod(fd, *options.mode) != 0) return fail(os_error());
  if (auto written = write_all(fd, bytes); !written) return fail(written.error());
  // Must precede the caller's rename: otherwise a crash could leave the final name on a file whose
  // bytes never reached the disk.
  if (::fsync(fd) != 0) return fail(os_error());
  if (::close(fd) != 0) {
    // Linux releases the descriptor even when close fails, so this path avoids fail, whose second
    // close might hit a file another thread has just opened.
    Error error = os_error();
    ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  }
  return temp;
}

// Makes a rename in the folder durable.
void sync_parent(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path().empty() ? "." : path.parent_path();
  int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace

// File systems without an atomic no-replace rename get a hard link and an unlink, which is just as exclusive.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These three say that the flag or the call is not supported here; another errno, such as
  // EEXIST, is the final answer.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  // link refuses a taken name by itself, dangling links included. Until the unlink below, the file
  // has both names.
  if (::link(from.c_str(), to.c_str()) != 0) {
    // EPERM from link(2) on a file of our own means the file system makes no hard links at all.
    if (errno == EPERM || errno == ENOTSUP || errno == ENOSYS) return ENOTSUP;
    return errno;
  }
  ::unlink(from.c_str());
  return 0;
}

int rename_if_free(const std::filesystem::path& from, const std::filesystem::path& to) {
  const int error = rename_no_replace(from, to);
  if (error != ENOTSUP) return error;
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  // Only ENOENT shows that the name is free; another failure leaves that unknown and is returned.
  if (errno != ENOENT) return errno;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::expected<void, Error> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                             AtomicWriteOptions options) {
  auto temp = write_synced_temp(path, bytes, options);
  if (!temp) return std::unexpected(temp.error());
  if (::rename(temp->c_str(), path.c_str()) != 0) {
    Error error = os_error();
    ::unlink(temp->c_str());
    return std::unexpected(std::move(error));
  }
  sync_parent(path);
  return {};
}

namespace {

// The writer's process id of a temporary file of `path`, when the name is one write_synced_temp makes.
std::optional<pid_t> temp_file_writer(std::string_view name, std::string_view target_name) {
  // For the target a.json, a.json.tmp-123.4.af gives 123. A missing part, as in a.json.tmp-123.4,
  // or a foreign character, as in a.json.tmp-12x.4.af, gives nothing, so such a file is not taken
  // for a leftover.
  const std::string prefix = std::string(target_name) + ".tmp-";
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  // <pid>.<counter>.<hex>
  const auto digits = [](std::string_view part, std::string_view allowed) {
    return !part.empty() && part.find_first_not_of(allowed) == std::string_view::npos;
  };
  const auto first = name.find('.');
  const auto second = first == std::string_view::npos ? first : name.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view pid = name.substr(0, first);
  // Nine digits at most keep the number within a 32-bit pid_t and stol from throwing.
  if (!digits(pid, "0123456789") || pid.size() > 9 || !digits(name.substr(first + 1, second - first - 1), "0123456789") ||
      !digits(name.substr(second + 1), "0123456789abcdef")) {
    return std::nullopt;
  }
  return static_cast<pid_t>(std::stol(std::string(pid)));
}

// Signal 0 delivers nothing and only checks the id. EPERM means the process exists but may not be
// signalled, so only ESRCH counts as gone.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

void remove_stale_temp_files(const std::filesystem::path& path) {
  constexpr auto max_age = std::chrono::hours(1);
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  const std::string target_name = path.filename().native();
  std::error_code error;
  std::vector<std::filesystem::path> stale;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const auto writer = temp_file_writer(it->path().filename().native(), target_name);
    if (!writer) continue;
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
    const auto modified = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
    // The age limit also clears leftovers whose process id has since been given to another running
    // process.
    const bool old = std::chrono::system_clock::now() - modified > max_age;
    // This process's own may be a save in progress on another thread.
    const bool dead_writer = *writer != ::getpid() && process_gone(*writer);
    if (old || dead_writer) stale.push_back(it->path());
  }
  for (const auto& file : stale) ::unlink(file.c_str());
}

std::expected<std::filesystem::path, Error> write_new_file(const std::filesystem::path& path,
                                                           std::string_view bytes) {
  auto temp = write_synced_temp(path, bytes, {});
  if (!temp) return std::unexpected(temp.error());
  int error = EEXIST;
  // n = 0 tries the path itself, then bundle-1.json becomes bundle-1-1.json, bundle-1-2.json and
  // so on. An error other than EEXIST ends the loop at once; with all 1000 names taken, EEXIST is
  // what the caller gets.
  for (int n = 0; n <= 999 && error == EEXIST; ++n) {
    std::filesystem::path target = path;
    if (n > 0) target.replace_filename(fmt::format("{}-{}{}", path.stem().native(), n, path.extension().native()));
    error = rename_if_free(*temp, target);
    if (error == 0) {
      sync_parent(target);
      return target;
    }
  }
  ::unlink(temp->c_str());
  return std::unexpected(Error(os_error_text(error)));
}

std::expected<void, Error> create_directories(const std::filesystem::path& path) {
  // The system would cut the path at the NUL and create some other folder.
  if (auto nul = refuse_nul_in_path(path.native()); !nul) return std::unexpected(std::move(nul.error()));
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(Error(os_error_text(ec.value())));
  return {};
}

std::expected<void, Error> create_private_directory(const std::filesystem::path& path) {
  if (auto nul = refuse_nul_in_path(path.native()); !nul) return std::unexpected(std::move(nul.error()));
  const std::string shown = text::to_valid_utf8(path.native());
  if (path.has_parent_path()) {
    if (auto parent = fs::create_directories(path.parent_path()); !parent) {
      return std::unexpected(std::move(parent.error()).context(fmt::format("could not create {}", shown)));
    }
  }
  // An existing entry is not yet accepted: the open and the checks below decide. 0700 applies to
  // this last folder only; missing parents get ordinary permissions.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(Error(os_error_text(errno)).context(fmt::format("could not create {}", shown)));
  }
  // Opened without following a link, so the checks and the narrowing apply to the very folder that was found.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    return std::unexpected(Error(fmt::format("{} is not a directory of this user ({})", shown,
                                             error == ELOOP || error == ENOTDIR ? "a link or a file" : os_error_text(error))));
  }
  struct stat info {};
  std::string problem;
  // The owner must match before the mode is touched. Comparing all of 07777 also catches set-id
  // and sticky bits, so 0755 and 01700 both become 0700.
  if (::fstat(fd, &info) != 0) {
    problem = os_error_text(errno);
  } else if (info.st_uid != ::geteuid()) {
    problem = "owned by another user";
  } else if ((info.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    problem = os_error_text(errno);
  }
  ::close(fd);
  if (!problem.empty()) return std::unexpected(Error(fmt::format("{} is not a directory of this user ({})", shown, problem)));
  return {};
}

}  // namespace garvik::platform::fs
