#pragma once
// Where a selection export writes its two files: a CSV table and a plain-text id list beside it. Shared by the
// dataset and area selection exports; the callers choose the default folder and name stem.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace garvik::commands {

struct SelectionExportPaths {
  std::filesystem::path txt;
  std::filesystem::path csv;
};

// A destination that is not blank names the table: its extension becomes "csv" unless it already is in any letter
// case, and the id list takes the same path with "txt". Its folder must exist ("Export path has no parent
// directory." for a path without one, "Export directory does not exist: {}" otherwise; a bare file name has no
// folder and fails, see missing_folder_text). Without a destination both files are named from the stem in the default folder,
// unchecked. Existing files are not refused here.
std::expected<SelectionExportPaths, Error> selection_export_paths(const std::filesystem::path& default_folder,
                                                                  std::string_view stem,
                                                                  const std::optional<std::string>& destination);

}  // namespace garvik::commands
