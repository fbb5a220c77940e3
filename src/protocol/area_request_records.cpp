/*
 * Writes a request as compact JSON and a single point as pretty JSON through their records.
 */
#include "protocol/area_request_records.h"

namespace garvik::protocol {

std::string write_area_metadata_request_text(const AreaMetadataRequest& request) {
  return json::write_compact(request);
}

std::string write_area_point_pretty_text(const AreaPoint& point) { return json::write_pretty(point); }

}  // namespace garvik::protocol
