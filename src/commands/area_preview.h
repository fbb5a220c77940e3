#pragma once
// Bounds the preview of an area result: a deterministic sample of at most `cap` points, and grid clusters over the
// kept points. The sample orders the points by a hash of their position quantised within the layer's bounding box
// and takes every (n / cap)-th, so the same input always gives the same sample, independent of the order the
// controller listed the points in.

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/area_result_records.h"

namespace garvik::commands {

struct PreviewBox {
  double min_lat = 0;
  double min_lng = 0;
  double lat_span = 1e-9;  // never below 1e-9, so points sharing one latitude do not divide by zero
  double lng_span = 1e-9;
};

// Latitude and longitude with 7 decimals, joined by ",": "47.5000000,8.2500000".
std::string point_key(double lat, double lng);

// The point quantised to 0..65535 on both axes of the box, mixed and put through the 32-bit MurmurHash3 finaliser.
std::uint32_t preview_order_key(double lat, double lng, const PreviewBox& box);

// At most `cap` points. With n <= cap every point stays in input order, except that points sharing a point_key
// come out in reverse among their positions; thinning keeps the later points of a shared key.
std::vector<protocol::AreaResultPoint> thin_preview_points(std::vector<protocol::AreaResultPoint> points, std::size_t cap);

// One cluster per status and cell of a 72 x 72 grid over both layers' bounding box holding at least 4 points,
// largest first, at most 1200.
std::vector<protocol::AreaPreviewCluster> build_preview_clusters(const std::vector<protocol::AreaResultPoint>& success,
                                                       const std::vector<protocol::AreaResultPoint>& errors);

}  // namespace garvik::commands
