#pragma once
// The local checks of area metadata requests and job ids, made before anything goes to the controller service,
// and the builder that turns a controller's area result (read through protocol::read_area_result) into the
// protocol::AreaMetadataResult reply with its thinned preview layers. Nothing here fails on a malformed result:
// every key has a fallback.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/area_request_records.h"
#include "protocol/area_result_records.h"
#include "protocol/area_result_view.h"
#include "platform/error/error.h"
#include "platform/json/value.h"

namespace garvik::commands {

namespace json = platform::json;

// "Area requires at least three coordinates.", then "Search density distance must be at least 10 meters.".
std::expected<void, Error> validate_area_metadata_request(const protocol::AreaMetadataRequest& request);

// The trimmed id when it is non-empty ASCII letters, digits, '-' and '_', so it goes into a URL path unescaped;
// else "Area job id is invalid.".
std::expected<std::string, Error> validate_area_job_id(std::string_view job_id);

// One row of a result's successResults or errorResults (see protocol::read_area_result_point).
inline std::optional<protocol::AreaResultPoint> parse_result_point(const json::Value& row, std::string_view status) {
  return protocol::read_area_result_point(row, status);
}

// `now_millis` stands in for a missing downloadTime. The output path is taken when it is not blank, the files when
// their `json` member is set; otherwise both fall back to what the result names itself.
protocol::AreaMetadataResult build_area_metadata_result(const json::Value& result, std::string output_path,
                                              protocol::AreaMetadataOutputFiles files, std::int64_t now_millis);
// The same from a result read already.
protocol::AreaMetadataResult build_area_metadata_result(protocol::AreaResultView read, std::string output_path,
                                                        protocol::AreaMetadataOutputFiles files,
                                                        std::int64_t now_millis);

}  // namespace garvik::commands
