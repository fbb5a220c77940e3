#pragma once
// A small finished download for dataset tests: six manifest rows of every status, one image named by its row, one
// found only by walking the folder, one deleted, and a depth map.
//
//   0 AAAAAAAAAAAAAAAAAAAAAA success  img/48.1,2.3_2019-05_A..A_d10_z3.jpg (64x32 JPEG), depth map saved
//   1 BBBBBBBBBBBBBBBBBBBBBB exists   no file name; sub/x_B..B_y.JPG (16x8) found by the walk
//   2 CCCCCCCCCCCCCCCCCCCCCC failed   tile_error, "tile x=0 y=0 failed: HTTP 500, Internal"
//   3 DDDDDDDDDDDDDDDDDDDDDD no_metadata
//   4 EEEEEEEEEEEEEEEEEEEEEE no_streetview
//   5 FFFFFFFFFFFFFFFFFFFFFF success  gone.jpg, which is not on disk; depth map missing

#include <string>
#include <vector>

#include "core/manifest_row.h"
#include "core/manifest_rows.h"
#include "core/testing/images.h"
#include "core/testing/temp_dir.h"

namespace garvik::testing {

inline std::vector<core::ManifestRow> six_dataset_rows() {
  auto row = [](std::string id, std::string status, std::string file, std::string depth) {
    core::ManifestRow r = core::build_status_row(id, status, 3, "");
    r.filename = std::move(file);
    r.depth_map_status = std::move(depth);
    return r;
  };
  std::vector<core::ManifestRow> rows = {
      row(std::string(22, 'A'), "success", "img/48.1,2.3_2019-05_" + std::string(22, 'A') + "_d10_z3.jpg", "saved"),
      row(std::string(22, 'B'), "exists", "", "disabled"),
      core::build_failure_row(std::string(22, 'C'), "failed", 3, "tile x=0 y=0 failed: HTTP 500, Internal"),
      core::build_failure_row(std::string(22, 'D'), "no_metadata", 3, "no metadata"),
      core::build_failure_row(std::string(22, 'E'), "no_streetview", 3, "no street view"),
      row(std::string(22, 'F'), "success", "gone.jpg", "missing"),
  };
  rows[0].lat = "48.1";
  rows[0].lon = "2.3";
  rows[0].year = "2019";
  rows[0].month = "5";
  rows[0].width = "64";
  rows[0].height = "32";
  rows[0].depth_map_path = "img/48.1,2.3_2019-05_" + std::string(22, 'A') + "_d10_z3.depthmap.png";
  rows[1].width = "512";
  rows[1].height = "256 px";
  return rows;
}

inline std::string manifest_text(const std::vector<core::ManifestRow>& rows) {
  std::string text;
  core::write_manifest_header(text);
  for (const auto& row : rows) core::write_manifest_row(text, row);
  return text;
}

inline std::filesystem::path put_file(const std::filesystem::path& path, std::string_view contents) {
  std::filesystem::create_directories(path.parent_path());
  EXPECT_TRUE(platform::fs::write_file(path, contents));
  return path;
}

// Writes the six-row download into the folder; returns the manifest's path.
inline std::filesystem::path put_six_row_dataset(const std::filesystem::path& dir) {
  const auto rows = six_dataset_rows();
  put_file(dir / rows[0].filename, jpeg_of(test_image(64, 32)));
  put_file(dir / rows[0].depth_map_path, png_of(test_image(8, 4)));
  put_file(dir / ("sub/x_" + std::string(22, 'B') + "_y.JPG"), jpeg_of(test_image(16, 8)));
  return put_file(dir / "download_manifest.csv", manifest_text(rows));
}

}  // namespace garvik::testing
