/*
 * Turns a row into a failed one that names no file, and finds carried rows that lost their file by
 * first mapping each held name to a panoid and then erasing the rows whose name maps to another.
 */
#include "core/output_names.h"

#include <unordered_map>

#include "core/manifest_reader.h"
#include "core/manifest_rows.h"
#include "core/naming.h"

namespace garvik::core {

ManifestRow refuse_shared_file(ManifestRow row, std::string error) {
  row.status = "failed";
  row.error = std::move(error);
  // The classifiers read the status and error, so both must be set before this.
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
  // The newest row of a name holds it: the earlier manifest's in file order, then this run's, which are newer still.
  std::unordered_map<std::string, std::string> holders;
  const std::vector<ManifestRow> &earlier = carried;
  for (const std::vector<ManifestRow> *rows : {&earlier, &current}) {
    for (const ManifestRow &row : *rows) {
      if (auto name = held_file_name(row.status, row.panoid, row.filename); !name.empty()) {
        // Overwriting lets the last row win: same.jpg held by A in the carried rows and by B in
        // current ends as B, and A's row goes.
        holders.insert_or_assign(std::move(name), row.panoid);
      }
    }
  }
  std::erase_if(carried, [&](const ManifestRow &row) {
    auto found = holders.find(normalize_relative_path(row.filename));
    return found != holders.end() && found->second != row.panoid;
  });
  return carried;
}

}  // namespace garvik::core
