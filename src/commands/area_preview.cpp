/*
 * Cuts an area result down to a preview in two independent ways. Thinning copies out the
 * coordinates, orders them by a hash of their place in the bounding box, takes evenly spaced
 * entries and then fetches the full points back by their text key. Clustering puts both layers
 * into one grid, adds up the points per status and cell, and turns groups that are large enough
 * into averaged markers. Neither keeps state between calls.
 */
#include "commands/area_preview.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

namespace garvik::commands {

namespace {

constexpr double quantise_range = 65535;
constexpr int grid_size = 72;
constexpr std::uint64_t min_cluster_size = 4;

struct Coordinate {
  double lat;
  double lng;
};

template <class Points, class Get>
PreviewBox bounding_box(const Points& points, Get get) {
  // Needs at least one point, or the infinities would end up in the box. Both callers see to that:
  // thinning comes here only with more points than the cap, clustering returns early on an empty
  // list.
  double min_lat = INFINITY, max_lat = -INFINITY, min_lng = INFINITY, max_lng = -INFINITY;
  for (const auto& point : points) {
    const Coordinate c = get(point);
    min_lat = std::min(min_lat, c.lat);
    max_lat = std::max(max_lat, c.lat);
    min_lng = std::min(min_lng, c.lng);
    max_lng = std::max(max_lng, c.lng);
  }
  return {min_lat, min_lng, std::max(std::abs(max_lat - min_lat), 1e-9), std::max(std::abs(max_lng - min_lng), 1e-9)};
}

std::uint32_t quantise(double value, double min, double span) {
  // The clamp comes before the cast because converting an out-of-range double to an integer is
  // undefined. The cast truncates: the middle of the span gives 32767.5 and so 32767.
  const double x = std::clamp((value - min) / span * quantise_range, 0.0, quantise_range);
  return static_cast<std::uint32_t>(x);
}

int grid_cell(double value, double min, double span) {
  const double cell = std::floor((value - min) / span * grid_size);
  // A value on the maximum edge gives 72, one past the last cell, and is pulled back to 71.
  return static_cast<int>(std::clamp(cell, 0.0, double{grid_size - 1}));
}

}  // namespace

std::string point_key(double lat, double lng) { return fmt::format("{:.7f},{:.7f}", lat, lng); }

std::uint32_t preview_order_key(double lat, double lng, const PreviewBox& box) {
  const std::uint32_t qx = quantise(lat, box.min_lat, box.lat_span);
  const std::uint32_t qy = quantise(lng, box.min_lng, box.lng_span);
  // The products wrap modulo 2^32, as unsigned arithmetic defines. Changing a constant or swapping
  // the axes changes which points every preview shows.
  std::uint32_t h = (qx * 19349663u) ^ (qy * 73856093u);
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

std::vector<protocol::AreaResultPoint> thin_preview_points(std::vector<protocol::AreaResultPoint> points, std::size_t cap) {
  const std::size_t n = points.size();
  std::vector<Coordinate> coordinates;
  coordinates.reserve(n);
  for (const auto& point : points) coordinates.push_back({point.lat, point.lng});

  std::vector<Coordinate> selected;
  if (n <= cap) {
    selected = coordinates;
  } else {
    const PreviewBox box = bounding_box(coordinates, [](const Coordinate& c) { return c; });
    // Sorting 16-byte coordinates with their keys rather than whole points; the points are matched back by key.
    std::vector<std::pair<std::uint32_t, Coordinate>> keyed;
    keyed.reserve(n);
    for (const auto& c : coordinates) keyed.emplace_back(preview_order_key(c.lat, c.lng, box), c);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // With 11 points and a cap of 10 the step is 1.1 and the indexes are 0 to 9, so only the last
    // in hash order drops out. The step is above 1, so no index comes twice; with a cap of 0 the
    // loop does not run.
    const double step = static_cast<double>(n) / static_cast<double>(cap);
    selected.reserve(cap);
    for (std::size_t i = 0; i < cap; ++i) {
      const auto index = static_cast<std::size_t>(std::floor(static_cast<double>(i) * step));
      if (index >= n) continue;
      selected.push_back(keyed[index].second);
    }
  }

  std::unordered_map<std::string, std::vector<protocol::AreaResultPoint>> by_key;
  for (auto& point : points) by_key[point_key(point.lat, point.lng)].push_back(std::move(point));
  std::vector<protocol::AreaResultPoint> out;
  out.reserve(selected.size());
  for (const auto& c : selected) {
    // Coordinates that agree to seven decimals share a group, so the point taken may differ from
    // the selected coordinate beyond that. Each selection removes one point from its group, so
    // none is returned twice.
    auto group = by_key.find(point_key(c.lat, c.lng));
    if (group == by_key.end() || group->second.empty()) continue;
    out.push_back(std::move(group->second.back()));
    group->second.pop_back();
  }
  return out;
}

std::vector<protocol::AreaPreviewCluster> build_preview_clusters(const std::vector<protocol::AreaResultPoint>& success,
                                                       const std::vector<protocol::AreaResultPoint>& errors) {
  std::vector<const protocol::AreaResultPoint*> all;
  all.reserve(success.size() + errors.size());
  for (const auto& point : success) all.push_back(&point);
  for (const auto& point : errors) all.push_back(&point);
  if (all.empty()) return {};
  const PreviewBox box = bounding_box(all, [](const protocol::AreaResultPoint* p) { return Coordinate{p->lat, p->lng}; });

  struct Group {
    const std::string* status;
    double lat_sum = 0;
    double lng_sum = 0;
    std::uint64_t count = 0;
  };
  // Groups keep the order they were first seen in, so clusters of equal size come out the same on every run.
  std::vector<Group> groups;
  // The keys view the status texts of the caller's points, which stay unchanged for the whole
  // call.
  std::map<std::tuple<std::string_view, int, int>, std::size_t> index;
  for (const protocol::AreaResultPoint* point : all) {
    const auto key = std::tuple{std::string_view(point->status), grid_cell(point->lat, box.min_lat, box.lat_span),
                                grid_cell(point->lng, box.min_lng, box.lng_span)};
    auto [it, added] = index.try_emplace(key, groups.size());
    if (added) groups.push_back({&point->status});
    // Taken only after the push_back above, which may move the groups in memory.
    Group& group = groups[it->second];
    group.lat_sum += point->lat;
    group.lng_sum += point->lng;
    ++group.count;
  }

  std::vector<protocol::AreaPreviewCluster> clusters;
  for (const auto& group : groups) {
    if (group.count < min_cluster_size) continue;
    const auto count = static_cast<double>(group.count);
    // The marker sits at the mean of its points, not at the centre of the cell: latitudes 0,
    // 0.001, 0.002 and 0.003 give 0.0015.
    clusters.push_back({group.lat_sum / count, group.lng_sum / count, group.count, *group.status});
  }
  // Sorting must come before the cut, or large clusters seen late would be lost. At the limit,
  // clusters of equal size stay in first-seen order.
  std::stable_sort(clusters.begin(), clusters.end(), [](const auto& a, const auto& b) { return a.count > b.count; });
  if (clusters.size() > protocol::area_preview_cluster_limit) clusters.resize(protocol::area_preview_cluster_limit);
  return clusters;
}

}  // namespace garvik::commands
