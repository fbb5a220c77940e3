#pragma once
// One Mapillary image record (the Graph API's object for an image) turned into the engine's PanoramaMetadata,
// so naming, the writer and the manifest treat an image like any other item. The record itself stays a free JSON
// value everywhere; only this conversion and the size choice read its keys.

#include <expected>
#include <string>
#include <string_view>

#include "core/panorama_metadata.h"
#include "platform/error/error.h"
#include "platform/json/value.h"

namespace garvik::core::mapillary {

// The keys the Graph API is asked for, in the order of the request.
inline constexpr std::string_view graph_fields =
    "id,geometry,computed_geometry,captured_at,compass_angle,computed_compass_angle,is_pano,camera_type,width,height,"
    "sequence,creator,thumb_256_url,thumb_1024_url,thumb_2048_url,thumb_original_url";

// Does not check the record's id: callers have.
std::expected<PanoramaMetadata, Error> parse_mapillary_metadata(const platform::json::Value& record,
                                                                std::string_view image_id);

// RFC 3339 UTC text of a time in milliseconds, with ".mmm" only when the milliseconds are not zero.
std::string rfc3339_millis(std::int64_t millis);

}  // namespace garvik::core::mapillary
