/*
 * Answers dataset browse requests from a manifest and the files beside it. A page is made in three
 * steps: one pass over the rows fills the counters and notes missing images, a second applies the
 * filter and collects row numbers, and the requested slice of those numbers is turned into full
 * rows. The missing-image notes link the first two steps, so a missing-only filter repeats no file
 * check. Opening and parsing image headers is left to the last step, which keeps the cost tied to
 * the page size.
 */
#include "commands/dataset_browse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>

#include "core/run_summary.h"
#include "platform/image/format.h"
#include "platform/text/number.h"
#include "platform/text/utf8.h"

namespace garvik::commands {

namespace fs = std::filesystem;
namespace image = platform::image;
using platform::text::to_valid_utf8;
using platform::text::trim;

namespace {

// Changes only A to Z. Bytes of multi-byte UTF-8 characters lie outside that range and stay
// intact, so accented letters in a search match only in the same case.
void ascii_lower(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// Gives the extension without its dot: "a.JPG" becomes "jpg", and both "a" and "a." become an
// empty string.
std::string lower_extension(const fs::path& path) {
  std::string extension = path.extension().native();
  if (!extension.empty()) extension.erase(0, 1);
  ascii_lower(extension);
  return extension;
}

// Closes a descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The size in the image's header, its format taken from the file extension: content of another format than the
// extension promises does not count. The file is opened without waiting, so a FIFO never blocks the request.
std::optional<image::Size> image_header_size(const fs::path& path) {
  const std::string extension = lower_extension(path);
  // Stays empty for WebP, which has its own reader below; an empty format with another extension
  // means the file is not a supported image.
  std::optional<image::ImageFormat> format;
  if (extension == "jpg" || extension == "jpeg") format = image::ImageFormat::jpeg;
  if (extension == "png") format = image::ImageFormat::png;
  if (!format && extension != "webp") return std::nullopt;

  Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  struct stat st {};
  // fstat looks at the opened descriptor rather than the path, so the file tested here is the very
  // one read below, even if the path is replaced meanwhile.
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (!format) {
    auto size = image::read_webp_size_from_fd(file.fd);
    return size ? std::optional(*size) : std::nullopt;
  }
  std::array<std::uint8_t, image::signature_length> leading{};
  // pread leaves the file offset at zero, so the size reader that gets this descriptor afterwards
  // starts from an unmoved position.
  const ssize_t got = ::pread(file.fd, leading.data(), leading.size(), 0);
  // An empty file or a read error gives no size, and a short file is judged by the bytes it has. A
  // PNG saved as "a.jpg" is detected as png, differs from jpeg and is left without a size.
  if (got <= 0 || image::detect_format(std::span(leading).first(static_cast<std::size_t>(got))) != format) {
    return std::nullopt;
  }
  auto size = image::read_image_size_from_fd(file.fd);
  return size ? std::optional(*size) : std::nullopt;
}

std::optional<std::uint32_t> size_cell(std::string_view text) {
  // UINT32_MAX is passed as the limit so that the narrowing cast in the next line loses nothing.
  auto value = platform::text::parse_unsigned_decimal(text, UINT32_MAX);
  return value ? std::optional(static_cast<std::uint32_t>(*value)) : std::nullopt;
}

// The path below the folder, compared component by component, or the whole path when it lies elsewhere.
fs::path relative_inside(const fs::path& path, const fs::path& folder) {
  // Walking by component avoids false prefixes. Below "/data/set", "/data/set/ab/c.jpg" becomes
  // "ab/c.jpg", while "/data/settle/c.jpg" is returned whole because "settle" differs from "set".
  auto part = path.begin();
  for (const auto& step : folder) {
    if (step.empty()) continue;  // a trailing separator
    if (part == path.end() || *part != step) return path;
    ++part;
  }
  fs::path rest;
  for (; part != path.end(); ++part) rest /= *part;
  return rest;
}

// File names on disk can hold arbitrary bytes, so a path goes through this before it is put into a
// response text.
std::string text_of(const fs::path& path) { return to_valid_utf8(path.native()); }

}  // namespace

// A query of blanks alone trims to nothing and switches the text search off. The two status values
// are kept as given and compared by exact case.
DatasetRowFilter::DatasetRowFilter(const protocol::DatasetFilter& filter)
    : query_(trim(filter.query)),
      status_(filter.status),
      depth_map_status_(filter.depth_map_status),
      missing_only_(filter.missing_only) {
  ascii_lower(query_);
}

// Tests run in the order query, status, depth map status, and the first one that fails ends the
// row. The joined text is kept as a member so that its storage is reused from row to row.
bool DatasetRowFilter::matches_texts(const DatasetManifest& manifest, std::size_t row) const {
  if (!query_.empty()) {
    joined_.clear();
    for (ManifestColumn column : {ManifestColumn::panoid, ManifestColumn::filename, ManifestColumn::lat,
                                  ManifestColumn::lon, ManifestColumn::year, ManifestColumn::month,
                                  ManifestColumn::failure_category, ManifestColumn::error}) {
      // The space keeps neighbouring cells apart and lets a query span them: lat 48.1 and lon 2.3
      // are found by "48.1 2.3", but not by "48.12.3".
      if (column != ManifestColumn::panoid) joined_.push_back(' ');
      joined_.append(manifest.cell(row, column));
    }
    ascii_lower(joined_);
    if (joined_.find(query_) == std::string::npos) return false;
  }
  const std::string_view status = manifest.cell(row, ManifestColumn::status);
  if (!status_.empty() && status_ != "all") {
    // "failed" covers three statuses here, while the counters keep them apart. With 5 failed, 2
    // no_metadata and 1 no_streetview rows, this filter passes 8 although the failed counter says
    // 5.
    if (status_ == "failed") {
      if (status != "failed" && status != "no_metadata" && status != "no_streetview") return false;
    } else if (status != status_) {
      return false;
    }
  }
  if (!depth_map_status_.empty() && depth_map_status_ != "all" &&
      manifest.cell(row, ManifestColumn::depth_map_status) != depth_map_status_) {
    return false;
  }
  return true;
}

bool dataset_image_missing(const DatasetImageIndex& index, const DatasetManifest& manifest, std::size_t row,
                           std::string& scratch) {
  // Tested first so that rows with no image to expect cost neither a path nor a file check.
  if (!DatasetRowFilter::counts_as_image(manifest.cell(row, ManifestColumn::status))) return false;
  resolve_dataset_image_text(index, manifest, row, scratch);
  return !names_regular_file(scratch.c_str());
}

bool dataset_row_matches_filter(const DatasetManifest& manifest, std::size_t row, const protocol::DatasetFilter& filter,
                                const DatasetImageIndex& index) {
  // Prepares a new filter and path buffer for a single row. A loop over many rows should hold one
  // DatasetRowFilter instead, as browse_dataset_page does.
  std::string scratch;
  return DatasetRowFilter(filter).matches(manifest, row,
                                          [&] { return dataset_image_missing(index, manifest, row, scratch); });
}

protocol::DatasetRow build_dataset_row(const DatasetManifest& manifest, std::size_t row, const DatasetImageIndex& index) {
  // Copies the cell, so the finished row does not depend on the manifest staying alive.
  auto cell = [&](ManifestColumn column) { return std::string(manifest.cell(row, column)); };
  protocol::DatasetRow out;
  out.provider = cell(ManifestColumn::provider);
  out.source_id = cell(ManifestColumn::source_id);
  out.image_type = cell(ManifestColumn::image_type);
  out.captured_at = cell(ManifestColumn::captured_at);
  out.sequence_id = cell(ManifestColumn::sequence_id);
  out.metadata_path = cell(ManifestColumn::metadata_path);
  out.index = row;
  out.panoid = cell(ManifestColumn::panoid);
  out.status = cell(ManifestColumn::status);
  out.stage = cell(ManifestColumn::stage);
  out.failure_stage = cell(ManifestColumn::failure_stage);
  out.failure_category = cell(ManifestColumn::failure_category);
  out.lat = cell(ManifestColumn::lat);
  out.lon = cell(ManifestColumn::lon);
  out.year = cell(ManifestColumn::year);
  out.month = cell(ManifestColumn::month);
  out.heading = cell(ManifestColumn::heading);
  // The expected size is what the manifest claims; the actual size further down comes from the
  // file's header. A cell that is not a usable number leaves the field empty.
  out.expected_width = size_cell(manifest.cell(row, ManifestColumn::width));
  out.expected_height = size_cell(manifest.cell(row, ManifestColumn::height));
  out.zoom = cell(ManifestColumn::zoom);
  out.depth_map_status = cell(ManifestColumn::depth_map_status);
  out.error = cell(ManifestColumn::error);

  const fs::path image_path = resolve_dataset_image_path(index, manifest, row);
  out.absolute_path = text_of(image_path);
  struct stat st {};
  // Any entry that stat finds gets a file_size, but only a regular file sets `exists`. A directory
  // at this path therefore shows a size, `exists` false and no image dimensions.
  if (!image_path.empty() && ::stat(image_path.c_str(), &st) == 0) {
    out.file_size = static_cast<std::uint64_t>(st.st_size);
    out.exists = S_ISREG(st.st_mode);
    if (auto size = image_header_size(image_path)) {
      out.actual_width = size->width;
      out.actual_height = size->height;
    }
  }
  const std::string_view filename = manifest.cell(row, ManifestColumn::filename);
  // A blank filename cell falls back to the resolved image path relative to the dataset folder, or
  // to the whole path if the image lies elsewhere. A filled cell is passed on untrimmed.
  out.filename = !trim(filename).empty() ? std::string(filename) : text_of(relative_inside(image_path, index.folder));

  const std::string_view depth_map = trim(manifest.cell(row, ManifestColumn::depth_map_path));
  if (!depth_map.empty()) {
    // Joining with `/` lets an absolute cell replace the folder, while a relative one is placed
    // below it.
    const fs::path depth_path = index.folder / depth_map;
    out.depth_map_path = text_of(depth_path);
    // Any kind of entry counts as existing here, unlike the image above, which has to be a regular
    // file.
    out.depth_map_exists = ::stat(depth_path.c_str(), &st) == 0;
  }
  return out;
}

std::expected<protocol::DatasetBrowseResponse, Error> browse_dataset_page(const protocol::DatasetBrowseRequest& request) {
  auto dataset = open_dataset(request.manifest_path);
  if (!dataset) return std::unexpected(std::move(dataset.error()));
  const DatasetManifest& manifest = dataset->manifest;
  const DatasetImageIndex& index = dataset->index;

  protocol::DatasetBrowseResponse response;
  response.manifest_path = text_of(dataset->manifest_path);
  response.output_dir = text_of(index.folder);
  response.total_rows = manifest.size();

  // One file check per row that should have an image, shared by the counts and a missing-only filter.
  std::vector<bool> missing(manifest.size(), false);
  std::string scratch;
  protocol::DatasetCounts& counts = response.counts;
  for (std::size_t row = 0; row < manifest.size(); ++row) {
    const std::string_view status = manifest.cell(row, ManifestColumn::status);
    // A status outside these five is counted nowhere, so the five counters can add up to less than
    // total_rows.
    if (status == "exists") ++counts.existing;
    else if (status == "success") ++counts.success;
    else if (status == "failed") ++counts.failed;
    else if (status == "no_metadata") ++counts.no_metadata;
    else if (status == "no_streetview") ++counts.no_streetview;
    // Independent of the chain above: a "success" row whose file is gone raises both the success
    // and the missing_files counter.
    if (dataset_image_missing(index, manifest, row, scratch)) {
      missing[row] = true;
      ++counts.missing_files;
    }
    const std::string_view depth = manifest.cell(row, ManifestColumn::depth_map_status);
    if (depth == "saved") ++counts.depth_saved;
    else if (depth == "missing") ++counts.depth_missing;
    else if (depth == "error") ++counts.depth_error;
    else if (depth == "disabled") ++counts.depth_disabled;
  }

  const DatasetRowFilter filter(request.filter);
  // Holds manifest row numbers in manifest order, which is why the page loop goes through
  // passing[i] and not through i itself.
  std::vector<std::size_t> passing;
  for (std::size_t row = 0; row < manifest.size(); ++row) {
    if (filter.matches(manifest, row, [&] { return bool(missing[row]); })) passing.push_back(row);
  }
  response.filtered_rows = passing.size();

  // A requested size of 0 becomes 25 and one of 1000 becomes 200, so the divisions below cannot be
  // by zero.
  response.page_size = std::clamp(request.page_size, min_dataset_page_size, max_dataset_page_size);
  // An empty result counts as one row, which makes page_count 1. Without that it would be 0, and
  // the clamp of the page would get an upper bound below its lower one, which is undefined.
  const std::uint64_t filtered = std::max<std::uint64_t>(passing.size(), 1);
  // Rounds up: 101 rows at 50 per page give (101 + 49) / 50 = 3 pages.
  response.page_count = (filtered + response.page_size - 1) / response.page_size;
  // A page past the end shows the last one, so asking for page 9 of 3 returns page 3, and page 0
  // returns page 1.
  response.page = std::clamp<std::uint64_t>(request.page, 1, response.page_count);

  const std::size_t first = (response.page - 1) * response.page_size;
  // The last page may be short: page 3 of 101 rows runs from 100 to min(101, 150) = 101 and holds
  // one row. With nothing passing, both ends are 0 and no row is built.
  const std::size_t last = std::min<std::size_t>(passing.size(), first + response.page_size);
  for (std::size_t i = first; i < last; ++i) response.rows.push_back(build_dataset_row(manifest, passing[i], index));

  const fs::path summary = index.folder / core::run_summary_file_name;
  // The path is filled in only when the summary is there, so a client can take a set path as a
  // sign that the run left one.
  if (struct stat st {}; ::stat(summary.c_str(), &st) == 0) response.run_summary_path = text_of(summary);
  return response;
}

}  // namespace garvik::commands
