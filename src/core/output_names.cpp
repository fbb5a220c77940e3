#include "core/output_names.h"

#include <fmt/format.h>

#include "core/manifest_files.h"
#include "core/manifest_rows.h"
#include "core/naming.h"

namespace garvik::core {

namespace {

bool holds_file(const ManifestRow& row) {
  return (row.status == "success" || row.status == "exists") && !row.filename.empty();
}

}  // namespace

void note_file_holder(FileHolders& holders, const ManifestRow& row) {
  if (holds_file(row)) holders.try_emplace(normalize_relative_path(row.filename), row.panoid);
}

std::optional<std::string> other_holder(const FileHolders& holders, std::string_view file_name,
                                        std::string_view panoid) {
  auto found = holders.find(normalize_relative_path(file_name));
  if (found == holders.end() || found->second == panoid) return std::nullopt;
  return found->second;
}

ManifestRow refuse_shared_file(ManifestRow row, std::string_view holder) {
  row.status = "failed";
  row.error = fmt::format(
      "{} already holds panorama {} of this job; it was not replaced (put {{panoid}} in the naming template so that "
      "each panorama gets its own file)",
      row.filename, holder);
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

FileHolders manifest_file_holders(const std::filesystem::path& output_dir) {
  FileHolders holders;
  for (const ManifestRow& row : merge_previous_manifest(output_dir / manifest_file_name, {})) {
    note_file_holder(holders, row);
  }
  return holders;
}

std::vector<ManifestRow> rows_still_holding_their_files(std::vector<ManifestRow> carried,
                                                        const std::vector<ManifestRow>& current) {
  FileHolders recorded;
  for (const ManifestRow& row : current) note_file_holder(recorded, row);
  if (recorded.empty()) return carried;
  std::erase_if(carried, [&](const ManifestRow& row) {
    return other_holder(recorded, row.filename, row.panoid).has_value();
  });
  return carried;
}

}  // namespace garvik::core
