#include "commands/output_commands.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/mapillary/projection.h"
#include "core/verification.h"
#include "platform/fs/file.h"
#include "platform/json/reader.h"
#include "platform/json/record.h"
#include "platform/text/base64.h"
#include "platform/text/utf8.h"

namespace garvik::commands {

namespace fs = std::filesystem;

namespace {

// The last component the way paths are compared elsewhere: empty parts and "." parts after the first do not count,
// and "." or ".." as the last component is no file name.
std::optional<std::string_view> file_name(std::string_view path) {
  std::optional<std::string_view> last;
  bool first = true;
  while (!path.empty() || first) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && (first || part != ".")) last = part;
    first = false;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (!last || *last == "." || *last == "..") return std::nullopt;
  return last;
}

// The text after the last "." of the name; none without a "." or when the only one starts a hidden name.
std::optional<std::string_view> extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Files a verification's progress under its path for as long as it runs, and takes it out however the run ends (a
// thrown error included), unless a later verification of the same path has taken its place.
class RunningVerification {
 public:
  RunningVerification(VerificationTable& table, std::string key)
      : table_(table), key_(std::move(key)), progress_(std::make_shared<core::VerificationProgress>()) {
    std::lock_guard lock(table_.mutex);
    table_.running[key_] = progress_;
  }
  ~RunningVerification() {
    std::lock_guard lock(table_.mutex);
    auto it = table_.running.find(key_);
    if (it != table_.running.end() && it->second == progress_) table_.running.erase(it);
  }
  RunningVerification(const RunningVerification&) = delete;
  RunningVerification& operator=(const RunningVerification&) = delete;

  core::VerificationProgress* progress() const { return progress_.get(); }

 private:
  VerificationTable& table_;
  std::string key_;
  std::shared_ptr<core::VerificationProgress> progress_;
};

}  // namespace

std::optional<std::string> preview_media_type(std::string_view path) {
  auto name = file_name(path);
  if (!name) return std::nullopt;
  auto ext = extension(*name);
  if (!ext || !platform::text::is_valid_utf8(*ext)) return std::nullopt;
  std::string lower(*ext);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "jpg" || lower == "jpeg") return "image/jpeg";
  if (lower == "png") return "image/png";
  return std::nullopt;
}

std::expected<core::VerificationReport, Error> verify_output(const ManifestPathArgs& args, Services& services) {
  std::string_view trimmed = platform::text::trim(args.manifest_path);
  if (trimmed.empty()) return std::unexpected(Error("Manifest path is empty."));
  // The path would be cut at the NUL when the file is opened, verifying (and writing beside) another file.
  if (auto nul = platform::fs::refuse_nul_in_path(trimmed); !nul) return std::unexpected(std::move(nul.error()));

  const std::string key(trimmed);
  auto report = [&] {
    RunningVerification running(services.verifications, key);
    return core::verify_downloads(fs::path(key), true, running.progress());
  }();
  if (!report) return std::unexpected(Error(report.error().message()));
  return std::move(*report);
}

std::expected<VerificationProgressReply, Error> get_verification_progress(const ManifestPathArgs& args,
                                                                          Services& services) {
  const std::string_view trimmed = platform::text::trim(args.manifest_path);
  std::lock_guard lock(services.verifications.mutex);
  auto it = services.verifications.running.find(trimmed);
  if (it == services.verifications.running.end()) return VerificationProgressReply{};
  return VerificationProgressReply{true, it->second->checked, it->second->total};
}

std::expected<std::string, Error> read_preview_image(const PathArgs& args) {
  const std::string_view path = args.path;
  auto media_type = preview_media_type(path);
  if (!media_type) return std::unexpected(Error("Preview only supports JPG and PNG files."));
  // The size is checked before anything is read, and a FIFO or device is refused rather than waited on.
  auto bytes = platform::fs::read_regular_file(fs::path(path), max_preview_bytes, "Preview image is too large.");
  if (!bytes) return std::unexpected(Error(bytes.error().message()));
  return fmt::format("data:{};base64,{}", *media_type, platform::text::encode_base64(*bytes));
}

std::expected<std::string, Error> get_image_projection(const PathArgs& args) {
  const std::string_view path = platform::text::trim(args.path);
  auto detected = core::mapillary::detect_image_projection(path);
  if (!detected) return std::unexpected(Error(detected.error().chain(": ")));
  if (*detected) return std::move(**detected);

  fs::path sidecar(fmt::format("{}.metadata.json", path));
  std::error_code ec;
  if (!fs::is_regular_file(sidecar, ec)) return "panorama";
  auto text = platform::fs::read_regular_file(sidecar, max_sidecar_bytes, "Image metadata file is too large.");
  if (!text) return std::unexpected(Error(text.error().message()));
  auto document = platform::json::parse_value(*text);
  if (!document) return std::unexpected(Error(document.error().message()));
  if (document->is_object()) {
    if (auto pano = document->find("is_pano"); pano != document->end() && pano->is_boolean()) {
      return pano->get<bool>() ? "panorama" : "perspective";
    }
  }
  return std::unexpected(Error("影像元信息缺少 is_pano"));
}

std::span<const Command> output_commands() {
  static constexpr Command table[] = {
      command<verify_output>("verify_output"),
      command<get_verification_progress>("get_verification_progress"),
      command<read_preview_image>("read_preview_image"),
      command<get_image_projection>("get_image_projection"),
  };
  return table;
}

}  // namespace garvik::commands
