#include "core/verification.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/image_file.h"
#include "core/image_integrity.h"
#include "core/manifest_files.h"
#include "platform/csv/csv.h"
#include "platform/fs/file.h"
#include "platform/text/number.h"
#include "platform/text/utf8.h"

namespace garvik::core {

namespace fs = std::filesystem;
namespace text = platform::text;

namespace {

std::optional<std::uint32_t> size_cell(std::string_view cell) {
  auto value = text::parse_unsigned_decimal(text::trim(cell), 0xFFFFFFFFu);
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// A failed integrity check is reported by what went wrong; any other failure means the file is there but unusable.
std::string_view integrity_outcome(const Error& error) {
  if (error.is(Error::Kind::not_found)) return "missing";
  if (error.is(Error::Kind::wrong_size)) return "dimension_mismatch";
  return "corrupt";
}

}  // namespace

bool is_near_blank(const platform::image::RgbImage& image) {
  if (image.empty()) return true;
  if (image.width() == 1 && image.height() == 1) return false;
  std::array<std::uint8_t, 3> low{255, 255, 255}, high{0, 0, 0};
  auto pixels = image.pixels();
  for (std::size_t i = 0; i < pixels.size(); i += 3) {
    for (std::size_t c = 0; c < 3; ++c) {
      low[c] = std::min(low[c], pixels[i + c]);
      high[c] = std::max(high[c], pixels[i + c]);
    }
  }
  for (std::size_t c = 0; c < 3; ++c) {
    if (high[c] - low[c] > 3) return false;
  }
  return true;
}

std::expected<VerificationReport, Error> verify_downloads(const fs::path& manifest_path, bool write_report) {
  // A bare file name has an empty parent: its images and report are named relative to the working folder as they
  // are, without a "./" in front.
  const fs::path folder = manifest_path.empty() ? fs::path(".") : manifest_path.parent_path();
  // Only a regular file: a FIFO or device named as the manifest must not hang the caller.
  auto manifest = platform::fs::read_regular_file(manifest_path, std::uint64_t{1} << 40, "manifest is too large");
  if (!manifest) {
    return std::unexpected(std::move(manifest.error()).context(fmt::format("failed to read manifest {}",
                                                                           manifest_path.string())));
  }
  platform::csv::Reader reader(*manifest, {.has_headers = true, .flexible = false, .trim = false});
  auto headers = reader.headers();
  if (!headers) return std::unexpected(std::move(headers.error()));

  VerificationReport report;
  platform::csv::Row record;
  while (true) {
    auto more = reader.next(record);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto row = read_manifest_check_row(*headers, record);
    if (!row) return std::unexpected(std::move(row.error()));
    std::string_view name = text::trim(row->filename);
    if ((row->status != "exists" && row->status != "success") || name.empty()) continue;

    ++report.checked;
    VerificationRow checked{row->panoid, row->filename, "", size_cell(row->width), size_cell(row->height),
                            std::nullopt, std::nullopt, std::nullopt, ""};
    fs::path image_path = folder / name;
    auto integrity = check_image_integrity(image_path, checked.expected_width, checked.expected_height);
    if (!integrity) {
      checked.status = integrity_outcome(integrity.error());
      checked.message = integrity.error().message();
    } else if (auto decoded = decode_image_file(image_path); !decoded) {
      checked.status = "corrupt";
      checked.message = fmt::format("decode failed: {}", decoded.error().message());
    } else if (is_near_blank(*decoded)) {
      checked.status = "near_blank";
      checked.message = "near-blank image";
    }
    if (checked.status.empty()) {
      checked.status = "valid";
      checked.actual_width = integrity->width;
      checked.actual_height = integrity->height;
      checked.file_size = integrity->size_bytes;
      ++report.valid;
    } else {
      if (checked.status == "missing") ++report.missing;
      else if (checked.status == "dimension_mismatch") ++report.dimension_mismatch;
      else if (checked.status == "near_blank") ++report.near_blank;
      else ++report.corrupt;
    }
    report.rows.push_back(std::move(checked));
  }

  if (write_report) {
    fs::path path = folder / verification_report_file_name;
    report.exported_path = text::to_valid_utf8(path.native());
    if (auto written = platform::fs::write_file_atomic(path, platform::json::write_pretty(report)); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  return report;
}

}  // namespace garvik::core
