#pragma once
// Verification of the images a manifest lists as present: each is there, a readable image of the expected size,
// and more than a flat colour. The report can be written beside the manifest.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>

#include "core/verification_report.h"
#include "platform/error/error.h"
#include "platform/image/canvas.h"

namespace garvik::core {

inline constexpr std::string_view verification_report_file_name = "download_verification_report.json";

// How far a verification has come, for whoever watches it from another thread: `total` is set once the manifest
// is read, `checked` grows by one for each row whose outcome is known.
struct VerificationProgress {
  std::atomic<std::uint64_t> total = 0;
  std::atomic<std::uint64_t> checked = 0;
};

// The rows are checked on all processors, and the report holds them in manifest order as if checked one by one.
std::expected<VerificationReport, Error> verify_downloads(const std::filesystem::path& manifest_path,
                                                          bool write_report, VerificationProgress* progress = nullptr);

// Every channel spans at most 3 levels; an empty image is near-blank, a 1x1 image is not.
bool is_near_blank(const platform::image::RgbImage& image);

}  // namespace garvik::core
