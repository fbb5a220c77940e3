#include "core/verification.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/engine_limits.h"
#include "core/image_file.h"
#include "core/image_integrity.h"
#include "core/manifest_files.h"
#include "core/output_folder.h"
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
  auto spread = [&](std::size_t c) { return high[c] - low[c] > 3; };
  // A photograph answers within its first row; only an image that is nearly flat is read to its end.
  for (std::uint32_t y = 0; y < image.height(); ++y) {
    const std::uint8_t* row = image.row(y);
    for (std::size_t i = 0; i < std::size_t{image.width()} * 3; i += 3) {
      for (std::size_t c = 0; c < 3; ++c) {
        low[c] = std::min(low[c], row[i + c]);
        high[c] = std::max(high[c], row[i + c]);
      }
    }
    if (spread(0) || spread(1) || spread(2)) return false;
  }
  return true;
}

namespace {

// Decoded images in memory at once are bounded in bytes, so that checking a folder of very large panoramas on many
// processors cannot exhaust memory: an image larger than the whole budget is decoded alone.
class DecodeBudget {
 public:
  explicit DecodeBudget(std::uint64_t bytes) : free_(bytes), total_(bytes) {}

  std::uint64_t acquire(std::uint64_t bytes) {
    const std::uint64_t taken = std::min(bytes, total_);
    std::unique_lock lock(mutex_);
    returned_.wait(lock, [&] { return free_ >= taken; });
    free_ -= taken;
    return taken;
  }
  void release(std::uint64_t taken) {
    {
      std::lock_guard lock(mutex_);
      free_ += taken;
    }
    returned_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable returned_;
  std::uint64_t free_;
  const std::uint64_t total_;
};

constexpr std::uint64_t decode_budget_bytes = std::uint64_t{1} << 30;

// Sets the row's outcome: the integrity check, then the whole image decoded and looked at.
void check_row(VerificationRow& row, const fs::path& image_path, DecodeBudget& budget) {
  auto integrity = check_image_integrity(image_path, row.expected_width, row.expected_height);
  if (!integrity) {
    row.status = integrity_outcome(integrity.error());
    row.message = integrity.error().message();
    return;
  }
  const std::uint64_t taken = budget.acquire(std::uint64_t{integrity->width} * integrity->height * 3);
  {
    auto decoded = decode_image_file(image_path);
    if (!decoded) {
      row.status = "corrupt";
      row.message = fmt::format("decode failed: {}", decoded.error().message());
    } else if (is_near_blank(*decoded)) {
      row.status = "near_blank";
      row.message = "near-blank image";
    }
  }
  budget.release(taken);
  if (!row.status.empty()) return;
  row.status = "valid";
  row.actual_width = integrity->width;
  row.actual_height = integrity->height;
  row.file_size = integrity->size_bytes;
}

// Runs check(i) for every i below `count` on up to `threads` threads, the calling one included. A check that throws
// stops the rest from starting, and its exception reaches the caller as if the checks had run on its own thread.
void for_each_index(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& check) {
  std::atomic<std::size_t> next = 0;
  std::mutex failure_mutex;
  std::exception_ptr failure;
  auto work = [&] {
    try {
      for (std::size_t i = next++; i < count; i = next++) check(i);
    } catch (...) {
      next = count;
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < std::min(threads, count); ++t) helpers.emplace_back(work);
    work();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

std::expected<VerificationReport, Error> verify_downloads(const fs::path& manifest_path, bool write_report,
                                                          VerificationProgress* progress) {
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

  // Every record is read first: one that cannot be read ends the call before any image is looked at.
  VerificationReport report;
  std::vector<fs::path> image_paths;
  platform::csv::Row record;
  while (true) {
    auto more = reader.next(record);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto row = read_manifest_check_row(*headers, record);
    if (!row) return std::unexpected(std::move(row.error()));
    std::string_view name = text::trim(row->filename);
    if ((row->status != "exists" && row->status != "success") || name.empty()) continue;
    image_paths.push_back(folder / name);
    report.rows.push_back({row->panoid, row->filename, "", size_cell(row->width), size_cell(row->height),
                           std::nullopt, std::nullopt, std::nullopt, ""});
  }
  if (progress) progress->total = report.rows.size();

  // Decoding is the whole cost: rows are checked on every processor, each into its own place in the report.
  DecodeBudget budget(decode_budget_bytes);
  for_each_index(report.rows.size(), available_processors().value_or(1), [&](std::size_t i) {
    check_row(report.rows[i], image_paths[i], budget);
    if (progress) ++progress->checked;
  });

  for (const VerificationRow& row : report.rows) {
    ++report.checked;
    if (row.status == "valid") ++report.valid;
    else if (row.status == "missing") ++report.missing;
    else if (row.status == "dimension_mismatch") ++report.dimension_mismatch;
    else if (row.status == "near_blank") ++report.near_blank;
    else ++report.corrupt;
  }

  if (write_report) {
    fs::path path = folder / verification_report_file_name;
    report.exported_path = text::to_valid_utf8(path.native());
    // Through the folder's descriptor, as a job writes its records: what lands is the report written, or nothing.
    auto door = OutputFolder::open_existing(folder);
    if (!door) {
      const auto causes = door.error().causes();
      return std::unexpected(Error(causes.empty() ? door.error().message() : causes.back()));
    }
    if (auto written = (*door)->write_file(verification_report_file_name, platform::json::write_pretty(report));
        !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  return report;
}

}  // namespace garvik::core
