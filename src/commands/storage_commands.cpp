/*
 * Answers whether a folder can serve as shared worker storage. The handler settles the cases that
 * need no disk first, then looks at the folder, and only for an existing directory tries a real
 * write. Each step fills in more of one reply record, and the first that decides the outcome
 * returns it.
 */
#include "commands/storage_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "protocol/node_runtime_records.h"
#include "platform/text/utf8.h"
#include "platform/text/uuid.h"

namespace garvik::commands {

namespace {

constexpr std::string_view probe_content = "garvik-worker-storage-test";

// Creates a fresh probe file in the folder, writes it whole, and removes it whatever happened.
bool probe_writable(const std::string& folder) {
  const std::filesystem::path probe =
      std::filesystem::path(folder) / (".garvik-worker-write-test-" + platform::text::new_uuid_v4());
  // O_EXCL makes the open fail if the name is already taken, even by a link, so no existing file
  // is overwritten.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool written = true;
  std::string_view rest = probe_content;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    // A signal stopped the call before it wrote anything, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, or the loop could spin without progress.
    if (n <= 0) {
      written = false;
      break;
    }
    // A write may take only part of the text: after 10 bytes, the next round starts at the 11th.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Network file systems may report a failed write only when the file is closed.
  if (::close(fd) != 0) written = false;
  ::unlink(probe.c_str());
  return written;
}

}  // namespace

std::expected<platform::json::Value, Error> validate_worker_storage_path(const StorageCheckArgs& args) {
  const std::string_view path = args.path;
  const std::string_view mode = args.mode;
  protocol::StoragePathCheck check;
  check.mode = std::string(platform::text::trim(mode));
  // The reply carries text repaired to valid UTF-8, while the checks below use the original bytes,
  // since a folder's name need not be valid UTF-8.
  check.path = platform::text::to_valid_utf8(platform::text::trim(path));
  if (check.mode == "upload-back") {
    check.exists = check.is_dir = check.writable = true;
    check.message = "Upload-back mode uses worker temp storage and controller-owned final writes.";
    return json::to_value(check);
  }
  if (check.path.empty()) {
    check.message = "Choose a shared folder that each worker can write to.";
    return json::to_value(check);
  }
  // A path holding NUL names nothing: the system would only see the part before it.
  const std::string folder(platform::text::trim(path));
  struct stat st {};
  if (folder.find('\0') == std::string::npos && ::stat(folder.c_str(), &st) == 0) {
    check.exists = true;
    check.is_dir = S_ISDIR(st.st_mode);
  }
  // A plain file ends here with exists true and is_dir false, under the same message as a missing
  // path.
  if (!check.exists || !check.is_dir) {
    check.message = "Shared folder does not exist or is not a directory.";
    return json::to_value(check);
  }
  check.writable = probe_writable(folder);
  check.message = check.writable ? "Shared folder is writable from this machine."
                                 : "Shared folder exists, but Garvik could not write a probe file.";
  return json::to_value(check);
}

std::span<const Command> storage_commands() {
  // Static, as the returned span views the table after the call ends.
  static constexpr Command table[] = {
      passthrough<validate_worker_storage_path, protocol::StoragePathCheck>("validate_worker_storage_path"),
  };
  return table;
}

}  // namespace garvik::commands
