/*
 * Makes hidden temporary files whose names carry the writer's process id, fills them, and later
 * clears those whose process is gone. hidden_temp_name builds a name and temp_file_owner takes it
 * apart again, so the two must change together. A TempFile owns only the descriptor:
 * write_and_close gives that up on success and failure alike, while the file on disk stays until
 * it is removed or renamed.
 */
#include "platform/fs/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "platform/fs/file.h"

namespace garvik::platform::fs {

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, Error> TempFile::write_and_close(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error text is built before close, which may overwrite errno.
      Error error(os_error_text(errno));
      ::close(std::exchange(fd_, -1));
      return std::unexpected(std::move(error));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // fd_ becomes -1 before the result is known, so the destructor never closes the same number
  // twice; by then it could belong to another file.
  if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(Error(os_error_text(errno)));
  return {};
}

void TempFile::remove() const { ::unlink(path_.c_str()); }

namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool all_hex(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The writer's process id in a temporary file's name, when the name is one of ours.
std::optional<pid_t> temp_file_owner(std::string_view name, std::string_view ending) {
  std::string_view pid;
  // Read from the right, because the name part may itself hold dots and dashes: with the ending
  // ".tmp", ".a.json.123-0-00ff1a.tmp" gives the hex "00ff1a", the count "0" and then the pid
  // "123" after the last dot left.
  if (name.starts_with('.') && name.ends_with(ending) && name.size() > ending.size() + 1) {
    // ".<name>.<pid>-<n>-<hex><ending>"
    std::string_view rest = name.substr(1, name.size() - 1 - ending.size());
    const std::size_t hex = rest.rfind('-');
    if (hex == std::string_view::npos || !all_hex(rest.substr(hex + 1))) return std::nullopt;
    rest = rest.substr(0, hex);
    const std::size_t count = rest.rfind('-');
    if (count == std::string_view::npos || !all_digits(rest.substr(count + 1))) return std::nullopt;
    rest = rest.substr(0, count);
    const std::size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    pid = rest.substr(dot + 1);
  } else if (const std::size_t tmp = name.rfind(".tmp-"); tmp != std::string_view::npos && tmp > 0) {
    // "<name>.tmp-<pid>.<n>.<hex>"
    const std::string_view rest = name.substr(tmp + 5);
    const std::size_t first = rest.find('.');
    const std::size_t second = first == std::string_view::npos ? first : rest.find('.', first + 1);
    if (second == std::string_view::npos || !all_digits(rest.substr(first + 1, second - first - 1)) ||
        !all_hex(rest.substr(second + 1))) {
      return std::nullopt;
    }
    pid = rest.substr(0, first);
  }
  // A name of neither form leaves pid empty and fails here too. Nine digits at most keep the
  // number within a 32-bit pid_t and std::stol from throwing.
  if (!all_digits(pid) || pid.size() > 9) return std::nullopt;
  return static_cast<pid_t>(std::stol(std::string(pid)));
}

// Signal 0 delivers nothing and only tests for the process; EPERM means that it exists but belongs
// to another user.
bool process_runs(pid_t pid) { return pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

std::size_t remove_orphaned_temp_files(const FolderHandle& folder, std::string_view ending) {
  std::vector<std::string> orphans;
  for (const std::string& name : list_folder(folder)) {
    const auto owner = temp_file_owner(name, ending);
    // Zero must not reach kill, where it means the caller's own process group. A pid since reused
    // by another process counts as running, so its file stays.
    if (!owner || *owner <= 0 || process_runs(*owner)) continue;
    struct stat st {};
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    orphans.push_back(name);
  }
  std::size_t removed = 0;
  for (const auto& name : orphans) {
    if (::unlinkat(folder.fd(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

std::string hidden_temp_name(std::string_view name, std::string_view ending) {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  // The counter is shared by all threads and separates calls within the process; the random part
  // helps where a pid comes round again.
  const std::string suffix = fmt::format(".{}-{}-{:06x}{}", ::getpid(), counter++, random() & 0xffffff, ending);
  return fmt::format(".{}{}", name_within_entry(name, suffix.size() + 1), suffix);
}

std::expected<TempFile, Error> create_exclusive_temp(const std::filesystem::path& folder, std::string_view name,
                                                     std::string_view ending) {
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path path = folder / hidden_temp_name(name, ending);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // Only a taken name is worth another try, 101 in all; any other error is returned at once.
    if (fd >= 0) return TempFile(std::move(path), fd);
    // A leftover of a crashed process can hold a name; a fresh suffix gets past it.
    if (errno != EEXIST || attempt == 100) return std::unexpected(Error(os_error_text(errno)));
  }
}

}  // namespace garvik::platform::fs
