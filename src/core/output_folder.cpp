/*
 * Reaches what a job keeps in its output folder through an open handle on that folder, and words
 * the refusal when something of the wrong kind stands in a place. Reads and writes split a
 * relative path into components, open each parent below the one before, and then work on the last
 * name within the final handle. Reads treat a missing file or parent as an empty result and keep
 * errors for the rest, while writes make the parents. The manifest has its own way in: its header
 * is judged first, and the file is then rewound for whoever reads it.
 */
#include "core/output_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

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

// One place the folder reserves: `folder` is the kind it has to be, and `what` completes the
// sentence "keeps this folder's ... there" in the refusal.
struct Place {
  std::string_view relative;
  bool folder;
  std::string_view what;
};

// Parents stand before what lies in them, and ".garvik" stays first: records_folder_unusable stops
// at it when it is missing and refuses by index 0.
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

// How much of a manifest is read first to judge its header. A header is one line in every manifest a writer of ours
// or a spreadsheet leaves, and such a header is judged from these bytes alone; only one that does not end within
// them is read as far as a record may run. The manifest is judged each time a claim asks it who holds a name.
constexpr std::size_t header_probe_bytes = 4096;

// Whether `head`, the first bytes of a manifest, holds its header's whole record: a first line (after a byte order
// mark and blank lines) that ends within it and holds no quote, so that no quoted field can carry it further.
bool header_line_within(std::string_view head) {
  // Byte order mark, "\r\n", then "file,lat\r\n": the search starts at 3, start is 5 and end is
  // 13, so the header is whole. With a quote before the line end, or no line end at all, the
  // answer is false and more has to be read.
  const std::size_t start = head.find_first_not_of("\r\n", head.starts_with("\xEF\xBB\xBF") ? 3 : 0);
  if (start == std::string_view::npos) return false;
  const std::size_t end = head.find_first_of("\r\n\"", start);
  return end != std::string_view::npos && head[end] != '"';
}

// Whether the header that `read_head(n)` (the file's first n bytes at most, or an error) shows is damaged, reading
// no more of the file than it takes to tell.
template <class ReadHead>
std::expected<bool, Error> header_damaged(const ReadHead& read_head) {
  // `read_head` may be called twice and has to begin at the file's first byte each time, since the
  // second result replaces the first.
  auto head = read_head(header_probe_bytes);
  if (!head) return std::unexpected(std::move(head.error()));
  // Fewer bytes than asked for means the whole file is already here, so a longer read could add
  // nothing.
  if (head->size() == header_probe_bytes && !header_line_within(*head)) {
    // A header runs no further than a record may.
    head = read_head(max_manifest_record_bytes + 2);
    if (!head) return std::unexpected(std::move(head.error()));
  }
  return ManifestReader(*head).header_damaged();
}

// Whether the manifest's header can be read (an empty file or one of blank lines has none to read). Rows written
// after a header no reader can take could never be read back, so such a manifest refuses the folder.
bool manifest_header_readable(const fs::path& manifest) {
  // Whatever stops the read is told where the manifest is read.
  auto damaged =
      header_damaged([&](std::size_t bytes) { return platform::fs::read_regular_file_head(manifest, bytes); });
  return !damaged || !*damaged;
}

std::string damaged_manifest_text(const fs::path& output_dir) {
  return fmt::format(
      "{} cannot be read as a manifest (its first line, the header, is damaged or names a column twice); Garvik "
      "keeps this folder's record of downloads there: move it away, or choose another output folder",
      platform::text::to_valid_utf8((output_dir / manifest_place.relative).native()));
}

}  // namespace

// `folder` says what the place ought to be, not what was found there. The path is made valid UTF-8
// because a file name may hold any bytes.
std::string unusable_place_text(const fs::path& place, bool folder, std::string_view what) {
  return fmt::format("{} is not a {}; Garvik keeps this folder's {} there: move it away, or choose another output folder",
                     platform::text::to_valid_utf8(place.native()), folder ? "plain folder" : "regular file", what);
}

// Gives the text of the first refusal, or none when nothing stands in the way; places that do not
// exist yet are no obstacle. lstat does not follow links, so a symbolic link at a record place is
// refused even if it leads to the right kind.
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
  // stat, unlike the lstat above, follows links, so a manifest that is a link to a regular file is
  // accepted. The kind is checked before the header, so that only a regular file is opened for
  // reading.
  if (::stat(manifest.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return refusal(output_dir, manifest_place);
    // Only a header shown to be damaged refuses here; a failed read passes, and
    // open_folder_manifest reports it later.
    if (!manifest_header_readable(manifest)) return damaged_manifest_text(output_dir);
  } else if (errno == ELOOP) {
    return refusal(output_dir, manifest_place);
  }
  return std::nullopt;
}

std::expected<std::optional<std::string>, Error> read_folder_manifest(const fs::path& output_dir) {
  auto folder = OutputFolder::open_existing(output_dir);
  if (!folder) {
    // A folder that does not exist gives the same empty result as a folder without a manifest.
    if (folder.error().is(Error::Kind::not_found)) return std::optional<std::string>();
    return std::unexpected(std::move(folder.error()));
  }
  return read_folder_manifest(**folder);
}

}  // namespace garvik::core

namespace garvik::core {

namespace {

// What the folder keeps at a place below it, for the place's refusal: the record places by their names, checkpoints
// anywhere under .garvik/tasks, depth maps and their sidecars, and images everywhere else.
std::string place_refusal(const fs::path& output_dir, const fs::path& relative, bool folder) {
  const std::string rel = relative.generic_string();
  // Exact places go first, so ".garvik/folder.lock" is called "lock" and not the broader "job
  // records".
  for (const Place& place : records_places) {
    if (rel == place.relative) return unusable_place_text(output_dir / relative, folder, place.what);
  }
  std::string_view what = "images";
  // Has to come before the ".garvik/" test, which would match checkpoints as well and call them
  // "job records".
  if (rel.starts_with(".garvik/tasks/")) {
    what = "checkpoints";
  } else if (rel == manifest_place.relative) {
    what = manifest_place.what;
  } else if (rel == "download_run_summary.json") {
    what = "run summary";
  } else if (rel == failed_list_file_name || rel == failed_retry_file_name) {
    what = "list of failed panoramas";
  } else if (rel.starts_with(".garvik/")) {
    what = "job records";
  } else if (rel.ends_with(".depthmap.png") || rel.ends_with(".depthmap.json")) {
    what = "depth maps";
  }
  return unusable_place_text(output_dir / relative, folder, what);
}

// The components of a relative place; "." and empty ones are dropped, and a place reaching above the folder or
// starting at the root is refused.
std::expected<std::vector<std::string>, Error> components_of(const fs::path& relative) {
  std::vector<std::string> parts;
  if (relative.has_root_path()) {
    return std::unexpected(Error(fmt::format("{} is not a place inside the output folder",
                                             platform::text::to_valid_utf8(relative.native()))));
  }
  for (const auto& part : relative) {
    const std::string& name = part.native();
    // A trailing slash makes the path iterate with an empty last part: "a/b/" gives "a", "b" and
    // "".
    if (name.empty() || name == ".") continue;
    // Refused wherever it stands, even in "a/../b", which would stay inside; nothing is collapsed,
    // so the walk only goes down.
    if (name == "..") {
      return std::unexpected(Error(fmt::format("{} is not a place inside the output folder",
                                               platform::text::to_valid_utf8(relative.native()))));
    }
    parts.push_back(name);
  }
  return parts;
}

}  // namespace

std::expected<std::shared_ptr<const OutputFolder>, Error> OutputFolder::open(const fs::path& output_dir,
                                                                             PlaceProbe probe) {
  auto root = platform::fs::FolderHandle::open(output_dir, true);
  if (!root) {
    return std::unexpected(std::move(root.error()).context(
        fmt::format("could not open {}", platform::text::to_valid_utf8(output_dir.native()))));
  }
  return std::shared_ptr<const OutputFolder>(new OutputFolder(output_dir, std::move(*root), std::move(probe)));
}

// Differs from open in passing false and in having no probe. read_folder_manifest recognises a
// missing folder by the not_found kind, which has to survive the added context.
std::expected<std::shared_ptr<const OutputFolder>, Error> OutputFolder::open_existing(const fs::path& output_dir) {
  auto root = platform::fs::FolderHandle::open(output_dir, false);
  if (!root) {
    return std::unexpected(std::move(root.error()).context(
        fmt::format("could not open {}", platform::text::to_valid_utf8(output_dir.native()))));
  }
  return std::shared_ptr<const OutputFolder>(new OutputFolder(output_dir, std::move(*root), {}));
}

std::string OutputFolder::refusal(const fs::path& relative, bool folder) const {
  return place_refusal(path_, relative, folder);
}

// Walks down from a duplicate of root_, so root_ itself stays open for later calls. Each component
// is opened within the handle of the one before: for "a/b", a under the root and then b under a.
// An empty path gives back the duplicate.
std::expected<platform::fs::FolderHandle, Error> OutputFolder::folder(const fs::path& relative, bool make) const {
  auto parts = components_of(relative);
  if (!parts) return std::unexpected(std::move(parts.error()));
  auto current = root_.duplicate();
  if (!current) return current;
  fs::path walked;
  for (const std::string& part : *parts) {
    walked /= part;
    // Runs before the component is opened, with the path walked so far.
    if (probe_) probe_(path_ / walked);
    auto next = current->open_sub(part, make);
    if (!next) {
      // The refusal names the component that failed, not the whole path: with a regular file at
      // ".garvik/tasks", a walk to ".garvik/tasks/x" refuses ".garvik/tasks". The kind is set
      // again so that callers can still test for it.
      if (next.error().is(Error::Kind::not_regular)) {
        return std::unexpected(Error(place_refusal(path_, walked, true), Error::Kind::not_regular));
      }
      return std::unexpected(std::move(next.error()).context(
          fmt::format("could not open {}", platform::text::to_valid_utf8((path_ / walked).native()))));
    }
    current = std::move(next);
  }
  return current;
}

// Opens the parent only: "a/b.jpg" gives a handle on a and the name "b.jpg". Whether the file
// exists is left to the caller, and with `make` false a missing parent comes back as an error.
std::expected<OutputFolder::FilePlace, Error> OutputFolder::place_of(const fs::path& relative, bool make) const {
  auto parts = components_of(relative);
  if (!parts) return std::unexpected(std::move(parts.error()));
  // Paths such as "" and "." leave no component, and back() below needs one.
  if (parts->empty()) {
    return std::unexpected(Error(fmt::format("{} names no file", platform::text::to_valid_utf8(relative.native()))));
  }
  std::string name = std::move(parts->back());
  parts->pop_back();
  fs::path parent;
  for (const auto& part : *parts) parent /= part;
  auto folder = this->folder(parent, make);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // The parent is open by now and the file is not, so the probe runs between the two.
  if (probe_) probe_(path_ / parent / name);
  return FilePlace{std::move(*folder), std::move(name)};
}

namespace {

// A failure to open or read the place at `relative`, as its readers tell it.
Error place_read_error(const OutputFolder& folder, const fs::path& relative, Error error) {
  if (error.is(Error::Kind::not_regular)) {
    return Error(place_refusal(folder.path(), relative, false), Error::Kind::not_regular);
  }
  // Passed on as it is, because its text was chosen by whoever set the limit.
  if (error.is(Error::Kind::too_large)) return error;
  return std::move(error).context(
      fmt::format("failed to read {}", platform::text::to_valid_utf8(folder.shown(relative).native())));
}

// The regular file at `relative` opened for reading; none when nothing is there.
std::expected<std::optional<platform::fs::OpenFile>, Error> open_place(const OutputFolder& folder,
                                                                       const fs::path& relative) {
  using Opened = std::optional<platform::fs::OpenFile>;
  // `make` is false, so that looking for a file does not create folders on the way.
  auto place = folder.place_of(relative, false);
  if (!place) {
    // A missing parent folder means the file is missing too, which is no error for a reader.
    if (place.error().is(Error::Kind::not_found)) return Opened();
    return std::unexpected(std::move(place.error()));
  }
  auto file = platform::fs::open_regular_file_at(place->folder, place->name);
  if (file) return Opened(std::move(*file));
  if (file.error().is(Error::Kind::not_found)) return Opened();
  return std::unexpected(place_read_error(folder, relative, std::move(file.error())));
}

// `too_large_text` decides what max_bytes means. With a text, a longer file is an error that
// carries it; with none, as for read_file_head, the file's first max_bytes are the result.
std::expected<std::optional<std::string>, Error> read_place(const OutputFolder& folder, const fs::path& relative,
                                                            std::uint64_t max_bytes,
                                                            std::optional<std::string_view> too_large_text) {
  auto file = open_place(folder, relative);
  if (!file) return std::unexpected(std::move(file.error()));
  if (!*file) return std::optional<std::string>();
  auto bytes = platform::fs::read_open_regular_file((*file)->fd(), max_bytes, too_large_text);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  return std::unexpected(place_read_error(folder, relative, std::move(bytes.error())));
}

}  // namespace

std::expected<std::optional<std::string>, Error> OutputFolder::read_file(const fs::path& relative,
                                                                         std::uint64_t max_bytes,
                                                                         std::string_view too_large_text) const {
  return read_place(*this, relative, max_bytes, too_large_text);
}

std::expected<std::optional<std::string>, Error> OutputFolder::read_file_head(const fs::path& relative,
                                                                              std::uint64_t max_bytes) const {
  return read_place(*this, relative, max_bytes, std::nullopt);
}

std::expected<std::optional<OutputFolder::OpenedFile>, Error> OutputFolder::open_file(
    const fs::path& relative, std::uint64_t max_bytes, std::string_view too_large_text) const {
  using Opened = std::optional<OpenedFile>;
  auto file = open_place(*this, relative);
  if (!file) return std::unexpected(std::move(file.error()));
  if (!*file) return Opened();
  struct stat st {};
  // Asks the open descriptor rather than the path, so the size belongs to the very file handed out
  // even if the name is replaced meanwhile. A file of exactly max_bytes still passes.
  if (::fstat((*file)->fd(), &st) != 0) {
    return std::unexpected(place_read_error(*this, relative, Error(platform::fs::os_error_text(errno))));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) return std::unexpected(Error(std::string(too_large_text), Error::Kind::too_large));
  return Opened(OpenedFile{std::move(**file), size});
}

// Hands out the manifest only once its header has been judged, positioned at its first byte. None
// means there is no manifest; a damaged header or a failed read is an error.
std::expected<std::optional<platform::fs::OpenFile>, Error> open_folder_manifest(const OutputFolder& folder) {
  using Opened = std::optional<platform::fs::OpenFile>;
  auto file = platform::fs::open_regular_file_at(folder.root(), manifest_place.relative, true);
  if (!file) {
    if (file.error().is(Error::Kind::not_found)) return Opened();
    if (file.error().is(Error::Kind::not_regular)) {
      return std::unexpected(Error(refusal(folder.path(), manifest_place), Error::Kind::not_regular));
    }
    return std::unexpected(std::move(file.error()).context(
        fmt::format("failed to read {}", platform::text::to_valid_utf8(folder.shown(manifest_file_name).native()))));
  }
  auto damaged = header_damaged([&](std::size_t bytes) -> std::expected<std::string, Error> {
    // The header check may read twice through this one descriptor, and the first read has moved
    // its offset.
    if (::lseek(file->fd(), 0, SEEK_SET) != 0) return std::unexpected(Error(platform::fs::os_error_text(errno)));
    return platform::fs::read_open_regular_file(file->fd(), bytes, std::nullopt);
  });
  if (!damaged) return std::unexpected(std::move(damaged.error()));
  if (*damaged) return std::unexpected(Error(damaged_manifest_text(folder.path())));
  // The header check left the offset past what it read; without this, callers would miss the start
  // of the manifest.
  if (::lseek(file->fd(), 0, SEEK_SET) != 0) return std::unexpected(Error(platform::fs::os_error_text(errno)));
  return Opened(std::move(*file));
}

std::expected<std::optional<std::string>, Error> read_folder_manifest(const OutputFolder& folder) {
  auto file = open_folder_manifest(folder);
  if (!file) return std::unexpected(std::move(file.error()));
  if (!*file) return std::optional<std::string>();
  // Passing a text makes an oversized manifest an error instead of a silently shortened one.
  auto bytes = platform::fs::read_open_regular_file((*file)->fd(), max_manifest_bytes, "the manifest is too large");
  if (!bytes) {
    return std::unexpected(std::move(bytes.error()).context(
        fmt::format("failed to read {}", platform::text::to_valid_utf8(folder.shown(manifest_file_name).native()))));
  }
  return std::optional<std::string>(std::move(*bytes));
}

// Returns 0 both at the end of the file and on failure; error_ tells them apart. Once it is set,
// later reads and seeks do nothing, so the first failure is the one kept.
std::size_t FolderManifestStream::read(char* into, std::size_t size) {
  if (error_) return 0;
  while (true) {
    const ssize_t got = ::read(file_.fd(), into, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    // A signal interrupted the call before it read anything, so it is simply repeated.
    if (errno == EINTR) continue;
    error_ = Error(fmt::format("failed to read {}: {}", platform::text::to_valid_utf8(shown_.native()),
                               platform::fs::os_error_text(errno)));
    return 0;
  }
}

// Moves the offset that read goes on from. An offset past the end is accepted, and the next read
// then returns 0.
bool FolderManifestStream::seek(std::uint64_t offset) {
  if (error_) return false;
  if (::lseek(file_.fd(), static_cast<off_t>(offset), SEEK_SET) >= 0) return true;
  error_ = Error(fmt::format("failed to read {}: {}", platform::text::to_valid_utf8(shown_.native()),
                             platform::fs::os_error_text(errno)));
  return false;
}

// Gives exactly `size` bytes or none. pread takes its own offset and leaves the descriptor's
// alone, so this can be called between two reads without disturbing them. A failure here is not
// kept in error_.
std::optional<std::string> FolderManifestStream::read_at(std::uint64_t offset, std::size_t size) const {
  std::string bytes(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    // A short read goes on where it stopped: if 60 of 100 bytes came, the next call asks for 40 at
    // offset + 60.
    const ssize_t n = ::pread(file_.fd(), bytes.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    // 0 means the file ends before the range does, which counts as a failure too.
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

std::expected<std::unique_ptr<FolderManifestStream>, Error> open_folder_manifest_stream(const OutputFolder& folder) {
  auto file = open_folder_manifest(folder);
  if (!file) return std::unexpected(std::move(file.error()));
  // No manifest is a success holding a null pointer, so callers have to check the pointer as well
  // as the result.
  if (!*file) return nullptr;
  return std::make_unique<FolderManifestStream>(std::move(**file), folder.shown(manifest_file_name));
}

// Makes the parent folders that are missing, so they exist even if the write is later given up.
std::expected<platform::fs::RecordFileWriter, Error> OutputFolder::begin_file(
    const fs::path& relative, const platform::fs::RecordWriteOptions& options) const {
  auto place = place_of(relative, true);
  if (!place) return std::unexpected(std::move(place.error()));
  return platform::fs::RecordFileWriter::begin(place->folder, place->name, options);
}

std::expected<void, Error> OutputFolder::write_file(const fs::path& relative, std::string_view bytes) const {
  auto writer = begin_file(relative);
  if (!writer) return std::unexpected(std::move(writer.error()));
  // A failed append returns before commit is reached; commit's own result is what tells the caller
  // that the write succeeded.
  if (auto appended = writer->append(bytes); !appended) return appended;
  return writer->commit();
}

}  // namespace garvik::core
