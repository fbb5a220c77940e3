/*
 * Converts area metadata requests and points between JSON and their record types through the
 * generic JSON reader and writer; reading returns an expected, so callers must check it before
 * using the record.
 */
#include "commands/area_request_records.h"

namespace garvik::commands {

std::expected<AreaMetadataRequest, Error> deserialize_area_metadata_request(const json::Value& value) {
  return json::read<AreaMetadataRequest>(value);
}

std::expected<AreaPoint, Error> deserialize_area_point(const json::Value& value) { return json::read<AreaPoint>(value); }

std::string write_area_metadata_request_text(const AreaMetadataRequest& request) {
  return json::write_compact(request);
}

json::Value serialize_area_point(const AreaPoint& point) { return json::to_value(point); }

std::string write_area_point_pretty_text(const AreaPoint& point) { return json::write_pretty(point); }

}  // namespace garvik::commands
