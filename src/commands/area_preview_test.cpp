#include "commands/area_preview.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace garvik::commands {
namespace {

protocol::AreaResultPoint at(double lat, double lng, std::string pano_id = "", std::string status = "success") {
  protocol::AreaResultPoint point;
  point.lat = lat;
  point.lng = lng;
  point.pano_id = std::move(pano_id);
  point.status = std::move(status);
  return point;
}

std::vector<std::string> ids(const std::vector<protocol::AreaResultPoint>& points) {
  std::vector<std::string> out;
  for (const auto& p : points) out.push_back(p.pano_id);
  return out;
}

// A grid of distinct points with ids "p0", "p1", ...
std::vector<protocol::AreaResultPoint> grid(std::size_t n) {
  std::vector<protocol::AreaResultPoint> points;
  for (std::size_t i = 0; i < n; ++i)
    points.push_back(at(47 + (i % 37) * 0.001, 8 + (i / 37) * 0.001, "p" + std::to_string(i)));
  return points;
}

TEST(PointKey, SevenDecimalsRoundedJoinedByComma) {
  EXPECT_EQ(point_key(47.5, 8.25), "47.5000000,8.2500000");
  EXPECT_EQ(point_key(-0.0, -122.123456789), "-0.0000000,-122.1234568");
  // Coordinates that agree to seven places share a key.
  EXPECT_EQ(point_key(1.000000001, 2), point_key(1.000000004, 2));
}

TEST(PreviewOrderKey, QuantisesWithinTheBoxAndHashes) {
  const PreviewBox box{0, 0, 1, 1};
  // The corner (0, 0) hashes 0 through every step; the far corner clamps to 65535 on both axes.
  EXPECT_EQ(preview_order_key(0, 0, box), 0u);
  EXPECT_EQ(preview_order_key(1, 1, box), preview_order_key(5, 5, box));
  EXPECT_EQ(preview_order_key(-3, -3, box), 0u);
  // qx = 1, qy = 0: h = 19349663, then the finaliser.
  std::uint32_t h = 19349663u;
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  EXPECT_EQ(preview_order_key(1.0 / 65535 + 1e-12, 0, box), h);
}

TEST(ThinPreviewPoints, UpToTheCapKeepsInputOrderWithSharedKeysReversed) {
  EXPECT_TRUE(thin_preview_points({}, 5).empty());
  EXPECT_EQ(ids(thin_preview_points({at(1, 1, "a"), at(2, 2, "b"), at(3, 3, "c")}, 3)),
            (std::vector<std::string>{"a", "b", "c"}));
  // a and c share one spot: they swap among the positions they hold.
  EXPECT_EQ(ids(thin_preview_points({at(1, 1, "a"), at(2, 2, "b"), at(1, 1, "c")}, 5)),
            (std::vector<std::string>{"c", "b", "a"}));
}

TEST(ThinPreviewPoints, OneOverTheCapDropsTheLastOfTheHashOrder) {
  auto points = grid(11);  // latitudes 47.000 to 47.010 on one longitude
  const PreviewBox box{47, 8, points[10].lat - 47, 1e-9};
  // The stable sort puts the largest key last, and of equal keys the later point.
  std::string left_out;
  std::uint32_t largest = 0;
  for (const auto& p : points) {
    const std::uint32_t key = preview_order_key(p.lat, p.lng, box);
    if (left_out.empty() || key >= largest) left_out = p.pano_id, largest = key;
  }

  auto kept = ids(thin_preview_points(points, 10));
  ASSERT_EQ(kept.size(), 10u);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), left_out), 0) << left_out;
  EXPECT_EQ(std::set<std::string>(kept.begin(), kept.end()).size(), 10u);
}

TEST(ThinPreviewPoints, ManyPointsOnOneSpotKeepTheLastOnesReversed) {
  std::vector<protocol::AreaResultPoint> points;
  for (int i = 0; i < 8; ++i) points.push_back(at(10, 20, std::to_string(i)));
  EXPECT_EQ(ids(thin_preview_points(points, 3)), (std::vector<std::string>{"7", "6", "5"}));
}

TEST(ThinPreviewPoints, SameInputSameSampleWhateverTheInputOrder) {
  auto points = grid(5000);
  auto first = thin_preview_points(points, 777);
  EXPECT_EQ(first.size(), 777u);
  EXPECT_EQ(ids(thin_preview_points(points, 777)), ids(first));
  // Reversing the input changes nothing in which positions are chosen (all positions here are distinct).
  std::vector<protocol::AreaResultPoint> reversed(points.rbegin(), points.rend());
  auto again = ids(thin_preview_points(reversed, 777));
  auto sorted_first = ids(first);
  std::sort(again.begin(), again.end());
  std::sort(sorted_first.begin(), sorted_first.end());
  EXPECT_EQ(again, sorted_first);
}

TEST(BuildPreviewClusters, GroupsOfFourOrMorePerStatusAndCell) {
  EXPECT_TRUE(build_preview_clusters({}, {}).empty());

  // Three points in one corner cell give nothing; the far point only stretches the box.
  std::vector<protocol::AreaResultPoint> success{at(0, 0), at(0.001, 0.001), at(0.002, 0), at(10, 10)};
  EXPECT_TRUE(build_preview_clusters(success, {}).empty());

  success.push_back(at(0.003, 0.003));
  std::vector<protocol::AreaResultPoint> errors{at(0, 0, "", "error"), at(0, 0, "", "error"), at(0, 0, "", "error"),
                                      at(0, 0, "", "error"), at(0, 0, "", "error")};
  auto clusters = build_preview_clusters(success, errors);
  ASSERT_EQ(clusters.size(), 2u);
  EXPECT_EQ(clusters[0], (protocol::AreaPreviewCluster{0, 0, 5, "error"}));
  EXPECT_EQ(clusters[1].status, "success");
  EXPECT_EQ(clusters[1].count, 4u);
  EXPECT_DOUBLE_EQ(clusters[1].lat, 0.0015);
  EXPECT_DOUBLE_EQ(clusters[1].lng, 0.001);

  // A point on the maximum edge falls into the last cell, with its neighbours there.
  std::vector<protocol::AreaResultPoint> edge{at(0, 0), at(72, 72), at(71.5, 71.5), at(71.2, 71.9), at(71.9, 71.1)};
  auto edge_clusters = build_preview_clusters(edge, {});
  ASSERT_EQ(edge_clusters.size(), 1u);
  EXPECT_EQ(edge_clusters[0].count, 4u);
}

TEST(BuildPreviewClusters, KeepsTheLargestTwelveHundred) {
  // The two corners pin the box to 72 x 72 degrees, one degree per cell; they sit alone in cells (0, 0) and
  // (71, 71). Between them 72 rows x 18 columns of cells hold 4 points each, and one of them a fifth: 1296 cells.
  std::vector<protocol::AreaResultPoint> points{at(0, 0), at(72, 72)};
  for (int row = 0; row < 72; ++row) {
    for (int column = 0; column < 18; ++column) {
      for (int k = 0; k < 4; ++k) points.push_back(at(row + 0.5, column * 4 + 2.5));
    }
  }
  points.push_back(at(71.5, 70.5));
  auto clusters = build_preview_clusters(points, {});
  ASSERT_EQ(clusters.size(), 1200u);
  EXPECT_EQ(clusters.front().count, 5u);
  EXPECT_TRUE(std::all_of(clusters.begin() + 1, clusters.end(), [](const auto& c) { return c.count == 4; }));
}

}  // namespace
}  // namespace garvik::commands
