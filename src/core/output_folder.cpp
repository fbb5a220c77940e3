#include "core/output_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/manifest_files.h"
#include "core/manifest_reader.h"
#include "platform/fs/file.h"
#include "platform/text/utf8.h"

namespace garvik::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view records_name = ".garvik";
// Far beyond any manifest a million panoramas leave.
constexpr std::uint64_t max_manifest_bytes = std::uint64_t{1} << 40;

struct Place {
  std::string_view relative;
  bool folder;
  std::string_view what;
};

constexpr Place records_places[] = {
    {".garvik", true, "job records and name claims"},
    {".garvik/claims", true, "name claims"},
    {".garvik/tasks", true, "checkpoints"},
    {".garvik/folder.lock", false, "lock"},
};
constexpr Place manifest_place{manifest_file_name, false, "record of downloads"};

std::string refusal(const fs::path& output_dir, const Place& place) {
  return unusable_place_text(output_dir / place.relative, place.folder, place.what);
}

// Whether the manifest's header can be read (an empty file or one of blank lines has none to read). Rows written
// after a header no reader can take could never be read back, so such a manifest refuses the folder. Only the head
// is read: a header runs no further than a record may.
bool manifest_header_readable(const fs::path& manifest) {
  // Whatever stops the read is told where the manifest is read.
  auto head = platform::fs::read_regular_file_head(manifest, max_manifest_record_bytes + 2);
  return !head || !ManifestReader(*head).header_damaged();
}

}  // namespace

std::string unusable_place_text(const fs::path& place, bool folder, std::string_view what) {
  return fmt::format("{} is not a {}; Garvik keeps this folder's {} there: move it away, or choose another output folder",
                     platform::text::to_valid_utf8(place.native()), folder ? "plain folder" : "regular file", what);
}

std::optional<std::string> records_folder_unusable(const fs::path& output_dir) {
  for (const Place& place : records_places) {
    struct stat st {};
    if (::lstat((output_dir / place.relative).c_str(), &st) != 0) {
      if (errno == ENOENT) {
        if (place.relative == records_name) break;  // nothing below it either
        continue;
      }
      if (errno == ENOTDIR) return refusal(output_dir, records_places[0]);
      continue;
    }
    if (place.folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return refusal(output_dir, place);
  }
  struct stat st {};
  const fs::path manifest = output_dir / manifest_place.relative;
  if (::stat(manifest.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return refusal(output_dir, manifest_place);
    if (!manifest_header_readable(manifest)) {
      return fmt::format(
          "{} cannot be read as a manifest (its first line, the header, is damaged or names a column twice); Garvik "
          "keeps this folder's record of downloads there: move it away, or choose another output folder",
          platform::text::to_valid_utf8(manifest.native()));
    }
  } else if (errno == ELOOP) {
    return refusal(output_dir, manifest_place);
  }
  return std::nullopt;
}

std::expected<std::optional<std::string>, Error> read_folder_manifest(const fs::path& output_dir) {
  const fs::path manifest = output_dir / manifest_place.relative;
  auto bytes = platform::fs::read_regular_file(manifest, max_manifest_bytes, "the manifest is too large");
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (bytes.error().is(Error::Kind::not_found)) return std::optional<std::string>();
  if (bytes.error().is(Error::Kind::not_regular)) return std::unexpected(Error(refusal(output_dir, manifest_place)));
  return std::unexpected(
      std::move(bytes.error()).context(fmt::format("failed to read {}", platform::text::to_valid_utf8(manifest.native()))));
}

FolderManifestStream::~FolderManifestStream() { ::close(fd_); }

std::size_t FolderManifestStream::read(char* into, std::size_t size) {
  if (error_) return 0;
  while (true) {
    const ssize_t got = ::read(fd_, into, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    error_ = Error(fmt::format("failed to read {}: {}", platform::text::to_valid_utf8(path_.native()),
                               platform::fs::os_error_text(errno)));
    return 0;
  }
}

std::expected<std::unique_ptr<FolderManifestStream>, Error> open_folder_manifest(const fs::path& output_dir) {
  const fs::path manifest = output_dir / manifest_place.relative;
  const auto failed = [&](int code) {
    return Error(fmt::format("failed to read {}: {}", platform::text::to_valid_utf8(manifest.native()),
                             platform::fs::os_error_text(code)));
  };
  const int fd = ::open(manifest.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return nullptr;
    return std::unexpected(failed(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(failed(code));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(Error(refusal(output_dir, manifest_place)));
  }
  return std::make_unique<FolderManifestStream>(fd, manifest);
}

std::expected<int, Error> open_records_subfolder(const fs::path& output_dir, std::string_view name,
                                                 std::string_view what) {
  const auto open_folder = [](int at, const char* path, const std::string& refused) -> std::expected<int, Error> {
    if (::mkdirat(at, path, 0777) != 0 && errno != EEXIST) return std::unexpected(Error(platform::fs::os_error_text(errno)));
    const int fd = ::openat(at, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == ENOTDIR || errno == ELOOP) return std::unexpected(Error(refused));
    return std::unexpected(Error(platform::fs::os_error_text(errno)));
  };
  const std::string records_dir = (output_dir / records_name).native();
  // The output folder itself is made as any writer of it would make it; only the records below it are looked at.
  if (auto made = platform::fs::create_directories(output_dir); !made) return std::unexpected(std::move(made.error()));
  auto records = open_folder(AT_FDCWD, records_dir.c_str(), refusal(output_dir, records_places[0]));
  if (!records) return records;
  auto sub = open_folder(*records, std::string(name).c_str(),
                         unusable_place_text(output_dir / records_name / name, true, what));
  ::close(*records);
  return sub;
}

}  // namespace garvik::core
