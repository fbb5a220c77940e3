#pragma once
// The places Garvik keeps records in an output folder (download_manifest.csv, and under .garvik the folder lock, the
// name claims and the checkpoints), and the way the engine opens them. An output folder is the user's: anything may
// stand at these names, so each is opened as input — never waited on as a FIFO or a device, never followed as a link
// where a link would lead the program elsewhere — and a place that is not what it must be refuses the job with one
// text naming it and the way on, the same text the controller service gives.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"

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

// The folder's manifest read a slice at a time, for a ManifestReader over a manifest of any size. Opening it refuses
// what read_folder_manifest refuses; an error while reading ends the text early and is kept for its owner to tell.
class FolderManifestStream {
 public:
  FolderManifestStream(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  FolderManifestStream(const FolderManifestStream&) = delete;
  FolderManifestStream& operator=(const FolderManifestStream&) = delete;
  ~FolderManifestStream();

  // Reads up to `size` bytes into `into`: how many, 0 at the end or on an error.
  std::size_t read(char* into, std::size_t size);
  const std::optional<Error>& error() const { return error_; }

 private:
  int fd_;
  std::filesystem::path path_;
  std::optional<Error> error_;
};
// None when the folder has no manifest.
std::expected<std::unique_ptr<FolderManifestStream>, Error> open_folder_manifest(
    const std::filesystem::path& output_dir);

// Opens <output>/.garvik/<name> as a folder, making it (and .garvik, and the output folder) when missing, and never
// through a link: a descriptor for openat(2), or an error with the refusal above. `what` is what the folder keeps.
std::expected<int, Error> open_records_subfolder(const std::filesystem::path& output_dir, std::string_view name,
                                                 std::string_view what);

}  // namespace garvik::core
