/*
 * Holds the outcome of a verification as plain data and maps it to JSON. verify_downloads adds one
 * row per listed image with its status still empty, check_row fills each row in place, possibly on
 * several threads, and the totals are counted from the rows once all checks are done. The Record
 * specialisations pair each member with its JSON key.
 */
#pragma once
// VerificationReport: the result of checking the images a manifest names, written to
// download_verification_report.json and answered by verify_output. Never read back.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/record.h"

namespace garvik::core {

// verify_downloads fills a row by position, so the order of the members matters.
struct VerificationRow {
  std::string panoid;
  std::string filename;
  std::string status;  // valid, missing, corrupt, dimension_mismatch, near_blank
  // None when the manifest's cell is not an unsigned decimal that fits in 32 bits.
  std::optional<std::uint32_t> expected_width;
  std::optional<std::uint32_t> expected_height;
  // The actual sizes and the file size are set only for a valid row.
  std::optional<std::uint32_t> actual_width;
  std::optional<std::uint32_t> actual_height;
  std::optional<std::uint64_t> file_size;
  std::string message;  // empty for valid

  bool operator==(const VerificationRow&) const = default;
};

struct VerificationReport {
  std::uint32_t schema_version = 1;
  // Equals the number of rows, and the sum of the five outcome counts below.
  std::uint64_t checked = 0;
  std::uint64_t valid = 0;
  std::uint64_t missing = 0;
  std::uint64_t corrupt = 0;
  std::uint64_t dimension_mismatch = 0;
  std::uint64_t near_blank = 0;
  // Set only when a report is to be written, and before it is serialised, so the file names its
  // own path.
  std::optional<std::string> exported_path;
  std::vector<VerificationRow> rows;

  bool operator==(const VerificationReport&) const = default;
};

}  // namespace garvik::core

// The strings are the keys that appear in the written report, so renaming a member leaves the
// output unchanged as long as its string stays.
template <>
struct garvik::platform::json::Record<garvik::core::VerificationRow> {
  using R = garvik::core::VerificationRow;
  static constexpr std::string_view name = "VerificationRow";
  static constexpr auto fields = std::tuple{
      required("panoid", &R::panoid),
      required("filename", &R::filename),
      required("status", &R::status),
      optional("expectedWidth", &R::expected_width),
      optional("expectedHeight", &R::expected_height),
      optional("actualWidth", &R::actual_width),
      optional("actualHeight", &R::actual_height),
      optional("fileSize", &R::file_size),
      required("message", &R::message),
  };
};

template <>
struct garvik::platform::json::Record<garvik::core::VerificationReport> {
  using R = garvik::core::VerificationReport;
  static constexpr std::string_view name = "VerificationReport";
  static constexpr auto fields = std::tuple{
      required("schemaVersion", &R::schema_version),
      required("checked", &R::checked),
      required("valid", &R::valid),
      required("missing", &R::missing),
      required("corrupt", &R::corrupt),
      required("dimensionMismatch", &R::dimension_mismatch),
      required("nearBlank", &R::near_blank),
      optional("exportedPath", &R::exported_path),
      required("rows", &R::rows),
  };
};
