#pragma once
// Where a selection export writes its two files: a CSV table and a plain-text id list beside it.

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

// With a destination that is not blank: the trimmed destination with its extension made "csv" (kept when it is
// "csv" in any letter case) and the same path ending in "txt"; its folder must exist ("Export path has no parent
// directory.", "Export directory does not exist: {}"). Otherwise the stem plus ".txt" and ".csv" in the default
// folder, unchecked.
std::expected<SelectionExportPaths, Error> selection_export_paths(const std::filesystem::path& default_folder,
                                                                  std::string_view stem,
                                                                  const std::optional<std::string>& destination);

}  // namespace garvik::commands
