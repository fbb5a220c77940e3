#pragma once
// The dataset selection export: the manifest rows that pass a filter, written as a panorama id list (txt) and a
// 17-column table (csv). Both files are replaced atomically, the id list first. A target that is, or resolves to,
// the source manifest or another record file of a job (download_manifest.csv, failed_panoids.txt,
// failed_retries.json, the run summary, the verification report, a checkpoint) is refused before anything is
// written, so an export can never destroy the job it was made from.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "protocol/dataset_records.h"
#include "platform/error/error.h"

namespace garvik::commands {

struct DatasetSelectionExport {
  std::uint64_t count = 0;  // selected rows, blank ids included
  std::string csv;          // paths written, as text
  std::string txt;
};

// `now` names the default files ("dataset-selection-%Y%m%d-%H%M%S" in UTC).
std::expected<DatasetSelectionExport, Error> write_dataset_selection(const protocol::DatasetSelectionExportRequest& request,
                                                                      std::chrono::system_clock::time_point now);

}  // namespace garvik::commands

template <>
struct garvik::platform::json::Record<garvik::commands::DatasetSelectionExport> {
  using E = garvik::commands::DatasetSelectionExport;
  static constexpr std::string_view name = "DatasetSelectionExport";
  static constexpr auto fields = std::tuple{required("count", &E::count), required("csv", &E::csv), required("txt", &E::txt)};
};
