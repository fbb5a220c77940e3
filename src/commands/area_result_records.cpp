/*
 * Decides whether a preview shows only part of a result, and passes the result records to the
 * generic JSON reader and writer.
 */
#include "commands/area_result_records.h"

namespace garvik::commands {

// One layer above its limit is enough, even when the other is empty. A total equal to its limit is
// not sampled.
bool area_preview_is_sampled(std::uint64_t total_success, std::uint64_t total_errors) {
  return total_success > area_preview_success_limit || total_errors > area_preview_error_limit;
}

std::expected<AreaMetadataOutputFiles, Error> deserialize_area_metadata_output_files(const json::Value& value) {
  return json::read<AreaMetadataOutputFiles>(value);
}

json::Value serialize_area_metadata_result(const AreaMetadataResult& result) { return json::to_value(result); }
json::Value serialize_area_metadata_output_files(const AreaMetadataOutputFiles& files) {
  return json::to_value(files);
}
json::Value serialize_area_preview_layers(const AreaPreviewLayers& layers) { return json::to_value(layers); }
json::Value serialize_area_result_point(const AreaResultPoint& point) { return json::to_value(point); }
json::Value serialize_area_preview_cluster(const AreaPreviewCluster& cluster) { return json::to_value(cluster); }

}  // namespace garvik::commands
