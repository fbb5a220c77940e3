#pragma once
// The area selection export: the rows a client picked from a saved area result, written as a CSV table and a
// panorama id list, by default beside the result file as "area-selection-<UTC stamp>.csv" and ".txt". Rows with a
// blank panorama id are left out. A later export of the same second replaces the earlier files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "protocol/area_export_records.h"
#include "platform/error/error.h"
#include "platform/json/value.h"

namespace garvik::commands {

namespace json = platform::json;

struct AreaSelectionExportOutcome {
  std::uint64_t count = 0;
  std::filesystem::path csv;
  std::filesystem::path txt;
};

std::expected<AreaSelectionExportOutcome, Error> export_area_selection(const protocol::AreaSelectionExportRequest& request,
                                                                       std::int64_t now_millis);

// The command's reply: how many rows were written, and the two files.
struct AreaSelectionExportReply {
  std::uint64_t count = 0;
  std::string csv;
  std::string txt;
};
json::Value area_selection_reply(const AreaSelectionExportOutcome& outcome);

// The table of the selected rows, header first.
std::string area_selection_table(const std::vector<protocol::AreaSelectionExportRow>& rows);

}  // namespace garvik::commands

template <>
struct garvik::platform::json::Record<garvik::commands::AreaSelectionExportReply> {
  using R = garvik::commands::AreaSelectionExportReply;
  static constexpr std::string_view name = "AreaSelectionExportReply";
  static constexpr auto fields =
      std::tuple{required("count", &R::count), required("csv", &R::csv), required("txt", &R::txt)};
};
