#include "core/output_names.h"

#include <unordered_map>

#include "core/manifest_rows.h"
#include "core/naming.h"

namespace garvik::core {

ManifestRow refuse_shared_file(ManifestRow row, std::string error) {
  row.status = "failed";
  row.error = std::move(error);
  row.stage = classify_failure_stage(row.status, row.error);
  row.failure_stage = row.stage;
  row.failure_category = classify_failure_category(row.status, row.error);
  row.filename.clear();
  row.depth_map_status = "disabled";
  row.depth_map_path.clear();
  row.depth_map_width.clear();
  row.depth_map_height.clear();
  row.depth_map_error.clear();
  return row;
}

std::vector<ManifestRow> rows_still_holding_their_files(std::vector<ManifestRow> carried,
                                                        const std::vector<ManifestRow> &current) {
  const auto holds_file = [](const ManifestRow &row) {
    return (row.status == "success" || row.status == "exists") && !row.panoid.empty() && !row.filename.empty();
  };
  // The newest row of a name holds it: the earlier manifest's in file order, then this run's, which are newer still.
  std::unordered_map<std::string, std::string> holders;
  for (const ManifestRow &row : carried) {
    if (holds_file(row)) holders.insert_or_assign(normalize_relative_path(row.filename), row.panoid);
  }
  for (const ManifestRow &row : current) {
    if (holds_file(row)) holders.insert_or_assign(normalize_relative_path(row.filename), row.panoid);
  }
  std::erase_if(carried, [&](const ManifestRow &row) {
    auto found = holders.find(normalize_relative_path(row.filename));
    return found != holders.end() && found->second != row.panoid;
  });
  return carried;
}

}  // namespace garvik::core
