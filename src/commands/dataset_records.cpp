/*
 * Converts dataset requests from JSON and dataset responses, counts and rows to JSON. No field is
 * named here: the generic reader and writer work from the record types, so a change of shape
 * belongs in those types.
 */
#include "commands/dataset_records.h"

namespace garvik::commands {

// An error from the reader is returned unchanged.
std::expected<DatasetBrowseRequest, Error> deserialize_dataset_browse_request(const json::Value& value) {
  return json::read<DatasetBrowseRequest>(value);
}

std::expected<DatasetFilter, Error> deserialize_dataset_filter(const json::Value& value) {
  return json::read<DatasetFilter>(value);
}

std::expected<DatasetSelectionExportRequest, Error> deserialize_dataset_selection_export_request(
    const json::Value& value) {
  return json::read<DatasetSelectionExportRequest>(value);
}

json::Value serialize_dataset_browse_response(const DatasetBrowseResponse& response) {
  return json::to_value(response);
}
json::Value serialize_dataset_counts(const DatasetCounts& counts) { return json::to_value(counts); }
json::Value serialize_dataset_row(const DatasetRow& row) { return json::to_value(row); }

}  // namespace garvik::commands
