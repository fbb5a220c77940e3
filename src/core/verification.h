#pragma once
// Verification of the images a manifest lists as present: each is there, a readable image of the expected size,
// and more than a flat colour. The report can be written beside the manifest.

#include <expected>
#include <filesystem>

#include "core/verification_report.h"
#include "platform/error/error.h"
#include "platform/image/canvas.h"

namespace garvik::core {

inline constexpr std::string_view verification_report_file_name = "download_verification_report.json";

std::expected<VerificationReport, Error> verify_downloads(const std::filesystem::path& manifest_path,
                                                          bool write_report);

// Every channel spans at most 3 levels; an empty image is near-blank, a 1x1 image is not.
bool is_near_blank(const platform::image::RgbImage& image);

}  // namespace garvik::core
