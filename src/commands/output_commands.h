#pragma once
// The commands with which the browser looks at what a job wrote: verification of a manifest's images and how far
// it has come, one image as a data URL, and whether an image is a panorama or a perspective photo. They run on any
// request thread; only verify_output writes a file (the verification report beside the manifest), and only the
// verifications under way are shared, so that a second request can watch one.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commands/registry.h"
#include "core/verification.h"
#include "platform/error/error.h"
#include "platform/json/value.h"

namespace garvik::commands {

// Bounds the file and its base64 form, both held at once; a file of exactly this size is still shown.
inline constexpr std::uint64_t max_preview_bytes = 25u << 20;
// A sidecar holds one image's metadata; anything near this size is not one.
inline constexpr std::uint64_t max_sidecar_bytes = 4u << 20;

struct ManifestPathArgs {
  std::string manifest_path;
};

// The report of the trimmed manifest path, also written as download_verification_report.json beside it.
std::expected<core::VerificationReport, Error> verify_output(const ManifestPathArgs& args, Services& services);

// How far the verification under way for the trimmed manifest path has come. Not running: none is under way (it
// ended, or never began); `total` is 0 until the manifest has been read.
struct VerificationProgressReply {
  bool running = false;
  std::uint64_t checked = 0;
  std::uint64_t total = 0;
};
std::expected<VerificationProgressReply, Error> get_verification_progress(const ManifestPathArgs& args,
                                                                          Services& services);

// "data:image/jpeg;base64,..." or "data:image/png;base64,..." of a .jpg, .jpeg or .png file (judged by its name
// only). The path is used as given; only regular files are read.
std::expected<std::string, Error> read_preview_image(const PathArgs& args);

// "panorama" or "perspective" for the trimmed path: from the manifest or Mapillary dataset around the image, else
// from the image's "{path}.metadata.json" sidecar, else "panorama". A failed lookup answers its whole chain of
// causes.
std::expected<std::string, Error> get_image_projection(const PathArgs& args);

// The media type of a preview file name: the ASCII-lower-cased extension of the last path component.
std::optional<std::string> preview_media_type(std::string_view path);

std::span<const Command> output_commands();

}  // namespace garvik::commands

namespace garvik::platform::json {

template <>
struct Record<commands::ManifestPathArgs> {
  using T = commands::ManifestPathArgs;
  static constexpr std::string_view name = "ManifestPathArgs";
  static constexpr auto fields = std::tuple{commands::field<commands::arg::Text>("manifestPath", &T::manifest_path)};
};

template <>
struct Record<commands::VerificationProgressReply> {
  using T = commands::VerificationProgressReply;
  static constexpr std::string_view name = "VerificationProgress";
  static constexpr auto fields = std::tuple{
      required("running", &T::running),
      required("checked", &T::checked),
      required("total", &T::total),
  };
};

}  // namespace garvik::platform::json
