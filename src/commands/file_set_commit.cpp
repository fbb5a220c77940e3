/*
 * Stages each file's content in a synced temporary, then moves them into place in a second pass,
 * undoing its own work at the first failure. Two lists carry the state: temporaries, which lines
 * up index by index with the input, and committed, the destinations already moved. roll_back reads
 * both, so they must be updated right after each step on disk.
 */
#include "commands/file_set_commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs/file.h"
#include "platform/text/utf8.h"
#include "platform/text/uuid.h"

namespace garvik::commands {

namespace {

namespace fs = platform::fs;

CommitFailure system_failure(int code) { return {CommitFailure::Kind::system, {}, fs::os_error_text(code)}; }

// Any stat failure counts as not existing; the no-replace move settles the matter later.
bool exists_following_links(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Creates the file exclusively, writes every byte and syncs it; on failure the caller removes it.
std::expected<void, CommitFailure> write_synced(const std::filesystem::path& path, std::string_view bytes,
                                                bool& created) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(system_failure(errno));
  // Set only after the exclusive open succeeds, so the caller removes a half-written file of this
  // call but not one that was already there.
  created = true;
  // write may take fewer bytes than asked: if 4 of 10 go, the next round offers the other 6. Empty
  // content skips the loop and leaves an empty file.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The code is saved first because close may change errno.
      const int code = n < 0 ? errno : EIO;  // a write that takes nothing would never finish
      ::close(fd);
      return std::unexpected(system_failure(code));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(system_failure(code));
  }
  if (::close(fd) != 0) return std::unexpected(system_failure(errno));
  return {};
}

}  // namespace

std::string commit_failure_text(const CommitFailure& failure) {
  switch (failure.kind) {
    case CommitFailure::Kind::exists:
      return "destination already exists: " + platform::text::to_valid_utf8(failure.path.string());
    case CommitFailure::Kind::no_parent:
      return "destination has no parent directory";
    case CommitFailure::Kind::bad_name:
      return "invalid destination filename";
    case CommitFailure::Kind::system:
      break;
  }
  return failure.text;
}

// Staying in the destination's folder keeps the later move a rename within one folder, with no
// copying between file systems.
std::filesystem::path temporary_path_for(const std::filesystem::path& destination) {
  return destination.parent_path() /
         ("." + destination.filename().string() + ".tmp-" + platform::text::new_uuid_v4());
}

bool any_path_exists(const std::vector<std::filesystem::path>& paths) {
  for (const auto& path : paths) {
    if (exists_following_links(path)) return true;
  }
  return false;
}

std::expected<void, CommitFailure> commit_file_set(const std::vector<PendingFile>& files) {
  std::vector<std::filesystem::path> temporaries;
  std::vector<std::filesystem::path> committed;
  auto roll_back = [&](CommitFailure failure) -> std::expected<void, CommitFailure> {
    for (const auto& path : temporaries) {
      if (!path.empty()) ::unlink(path.c_str());
    }
    for (const auto& path : committed) ::unlink(path.c_str());
    return std::unexpected(std::move(failure));
  };

  for (const auto& file : files) {
    if (exists_following_links(file.destination)) return roll_back({CommitFailure::Kind::exists, file.destination, {}});
    if (file.destination.empty() || file.destination == file.destination.root_path()) {
      return roll_back({CommitFailure::Kind::no_parent, file.destination, {}});
    }
    const std::string name = file.destination.filename().string();
    if (name.empty() || name == "." || name == ".." || !platform::text::is_valid_utf8(name)) {
      return roll_back({CommitFailure::Kind::bad_name, file.destination, {}});
    }
    const std::filesystem::path temporary = temporary_path_for(file.destination);
    bool created = false;
    auto written = write_synced(temporary, file.content, created);
    // Recorded before the result is checked, so a failed write is cleaned up too. Each success
    // adds exactly one entry, which the second pass relies on.
    if (created) temporaries.push_back(temporary);
    if (!written) return roll_back(written.error());
  }

  for (std::size_t i = 0; i < files.size(); ++i) {
    // Two entries with the same destination can both pass the first loop, since their temporaries
    // differ; the second move then gets EEXIST and the first is undone.
    if (const int error = fs::rename_no_replace(temporaries[i], files[i].destination); error != 0) {
      if (error == EEXIST) return roll_back({CommitFailure::Kind::exists, files[i].destination, {}});
      return roll_back(system_failure(error));
    }
    committed.push_back(files[i].destination);
    // Cleared, not erased, so later indexes still match and roll_back skips a name that has moved.
    temporaries[i].clear();
  }
  return {};
}

}  // namespace garvik::commands
