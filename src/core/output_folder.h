#pragma once
// The places Garvik keeps records in an output folder (download_manifest.csv, and under .garvik the folder lock, the
// name claims and the checkpoints), and the way the engine opens them. An output folder is the user's: anything may
// stand at these names, so each is opened as input — never waited on as a FIFO or a device, never followed as a link
// where a link would lead the program elsewhere — and a place that is not what it must be refuses the job with one
// text naming it and the way on, the same text the controller service gives.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/fs/folder_handle.h"

namespace garvik::core {

// The refusal of a record place: "<place> is not a plain folder|regular file; Garvik keeps this folder's <what>
// there: move it away, or choose another output folder".
std::string unusable_place_text(const std::filesystem::path& place, bool folder, std::string_view what);

// The refusal of an output folder one of whose record places (.garvik, .garvik/claims, .garvik/tasks,
// .garvik/folder.lock, download_manifest.csv) is something else than it must be; none when each is right or absent.
// A manifest may be a link to a regular file (it is replaced by a plain file at the job's end); a dangling one
// counts as absent.
std::optional<std::string> records_folder_unusable(const std::filesystem::path& output_dir);

// The bytes of the folder's manifest; none when there is none. A manifest that is not a regular file is an error
// with the refusal above, and is never waited on.
std::expected<std::optional<std::string>, Error> read_folder_manifest(const std::filesystem::path& output_dir);

// An output folder opened once, for a job: the one door through which the engine reaches every file below it
// (images and their sub-folders, their temporaries, claims, the lock, checkpoints, the run summary, the failed lists,
// the manifest and its temporaries). Each place is reached from the folder's descriptor one component at a time and
// never through a link, so a link swapped in for a sub-folder while a job runs cannot steer a write or a read out of
// the folder: the place fails with its refusal text instead. Reads are of regular files only, never waited on and
// bounded by the caller. Safe to share between threads: every call opens what it needs afresh.
class OutputFolder {
 public:
  // Called with each place below the folder just before it is opened: a test seam that may change what is there.
  using PlaceProbe = std::function<void(const std::filesystem::path& place)>;

  // Opens the folder at `output_dir`, making it when missing (a link at the folder itself is the user's choice and
  // followed).
  static std::expected<std::shared_ptr<const OutputFolder>, Error> open(const std::filesystem::path& output_dir,
                                                                        PlaceProbe probe = {});
  // The same for readers, which make nothing: an error of kind not_found when the folder is missing.
  static std::expected<std::shared_ptr<const OutputFolder>, Error> open_existing(
      const std::filesystem::path& output_dir);

  const std::filesystem::path& path() const { return path_; }
  const platform::fs::FolderHandle& root() const { return root_; }

  // The folder at `relative` ("" for the output folder itself, "sub", ".garvik/tasks"), each missing component made
  // when `make`. A component that is a link or not a folder is an error with that place's refusal text (for an
  // image's sub-folder: "<place> is not a plain folder; Garvik keeps this folder's images there: ..."); a missing
  // one that is not made is of kind not_found.
  std::expected<platform::fs::FolderHandle, Error> folder(const std::filesystem::path& relative, bool make) const;

  // The folder holding the file at `relative` (made when `make`) and the file's own name in it.
  struct FilePlace {
    platform::fs::FolderHandle folder;
    std::string name;
  };
  std::expected<FilePlace, Error> place_of(const std::filesystem::path& relative, bool make) const;

  // The bytes of the regular file at `relative`, at most `max_bytes` (the size is judged before reading); none when
  // nothing is there. Anything but a regular file (a link, a FIFO, a device, a folder) is an error with the place's
  // refusal text; a larger file one of kind too_large with `too_large_text`.
  std::expected<std::optional<std::string>, Error> read_file(const std::filesystem::path& relative,
                                                             std::uint64_t max_bytes,
                                                             std::string_view too_large_text) const;
  // The first `max_bytes` bytes of the regular file at `relative`, whatever its size; none when nothing is there.
  std::expected<std::optional<std::string>, Error> read_file_head(const std::filesystem::path& relative,
                                                                  std::uint64_t max_bytes) const;

  // The regular file at `relative` opened for a read a piece at a time, with its size then (where its reader
  // stops); none when nothing is there. Refused as read_file refuses, a file larger than `max_bytes` included.
  struct OpenedFile {
    platform::fs::OpenFile file;
    std::uint64_t size = 0;
  };
  std::expected<std::optional<OpenedFile>, Error> open_file(const std::filesystem::path& relative,
                                                            std::uint64_t max_bytes,
                                                            std::string_view too_large_text) const;

  // Writes a record file whole: a temporary beside it (made O_CREAT|O_EXCL|O_NOFOLLOW), all bytes or an error,
  // fsync, one rename. Its folders are made when missing.
  std::expected<void, Error> write_file(const std::filesystem::path& relative, std::string_view bytes) const;
  // The same, streamed: append pieces, then commit by one rename; the temporary never outlives a failure.
  std::expected<platform::fs::RecordFileWriter, Error> begin_file(
      const std::filesystem::path& relative, const platform::fs::RecordWriteOptions& options = {}) const;

  // The refusal of the place at `relative` when it is not a plain folder (`folder`) or not a regular file.
  std::string refusal(const std::filesystem::path& relative, bool folder) const;

  // The place's full path, as refusals and errors name it.
  std::filesystem::path shown(const std::filesystem::path& relative) const { return path_ / relative; }

 private:
  OutputFolder(std::filesystem::path path, platform::fs::FolderHandle root, PlaceProbe probe)
      : path_(std::move(path)), root_(std::move(root)), probe_(std::move(probe)) {}

  std::filesystem::path path_;
  platform::fs::FolderHandle root_;
  PlaceProbe probe_;
};

// The folder's manifest opened for reading at its start; none when there is none. It may be a link to a regular
// file (it is replaced by a plain file at a job's end); anything else is an error with its refusal. Its header is
// checked before anything more is read: a manifest no reader can take is an error with the folder's refusal.
std::expected<std::optional<platform::fs::OpenFile>, Error> open_folder_manifest(const OutputFolder& folder);
// The whole manifest through open_folder_manifest, bounded.
std::expected<std::optional<std::string>, Error> read_folder_manifest(const OutputFolder& folder);

// The folder's manifest read a slice at a time, for a ManifestReader over a manifest of any size. It is opened as
// open_folder_manifest opens it and refuses what that refuses; an error while reading ends the text early and is kept
// for its owner to tell.
class FolderManifestStream {
 public:
  FolderManifestStream(platform::fs::OpenFile file, std::filesystem::path shown)
      : file_(std::move(file)), shown_(std::move(shown)) {}

  // Reads up to `size` bytes into `into`: how many, 0 at the end or on an error.
  std::size_t read(char* into, std::size_t size);
  // Goes on reading from `offset` of the file; false (the error kept) when it cannot.
  bool seek(std::uint64_t offset);
  // Exactly `size` bytes from `offset`, leaving the stream where it is; none when the file cannot give them all.
  std::optional<std::string> read_at(std::uint64_t offset, std::size_t size) const;
  const std::optional<Error>& error() const { return error_; }

 private:
  platform::fs::OpenFile file_;
  std::filesystem::path shown_;
  std::optional<Error> error_;
};
// None when the folder has no manifest.
std::expected<std::unique_ptr<FolderManifestStream>, Error> open_folder_manifest_stream(const OutputFolder& folder);

}  // namespace garvik::core
