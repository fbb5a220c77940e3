/*
 * Checks how the manifest row builders turn a status, an error text and panorama metadata into
 * text columns. Each test builds its rows from values made on the spot and shares no state with
 * the others. The first fixes how failures are sorted, the second what a row holds when there is
 * no metadata, and the third how numbers, dates and angles are written for both providers. The
 * provider decides several columns, so the same zero can be written out for one and left blank for
 * the other.
 */
#include "core/manifest_rows.h"

#include <gtest/gtest.h>

namespace garvik::core {
namespace {

TEST(FailureClassification, StageAndCategoryFromStatusAndError) {
  // The last three fields are what the row must hold. Letter case in the error is ignored, and an
  // error naming both metadata and tile counts as a tile failure. Success keeps both failure
  // columns empty even with the error "tile", while an unknown status becomes its own category.
  struct Case {
    std::string_view status, error, stage, failure_stage, category;
  } cases[] = {
      {"failed", "tile semaphore closed", "tiles", "tiles", "tile_error"},
      {"failed", "TILE x=1 y=0 failed", "tiles", "tiles", "tile_error"},
      {"failed", "metadata then tile", "tiles", "tiles", "tile_error"},
      {"failed", "Metadata request failed: HTTP 500", "metadata", "metadata", "metadata_error"},
      {"failed", "", "metadata", "metadata", "download_error"},
      {"failed", "integrity check failed: missing file", "write", "write", "integrity_error"},
      {"failed", "write pipeline closed", "write", "write", "download_error"},
      {"failed", "writer task panicked", "write", "write", "download_error"},
      {"failed", "\xc3\x89TILE", "tiles", "tiles", "tile_error"},  // non-ASCII left alone, TILE still matches
      {"no_streetview", "", "metadata", "metadata", "no_streetview"},
      {"no_metadata", "", "metadata", "metadata", "no_metadata"},
      {"success", "tile", "done", "", ""},
      {"exists", "", "done", "", ""},
      {"cancelled", "", "done", "", ""},
      {"Failed", "tile", "done", "done", "Failed"},  // unknown status: not rejected
  };
  for (const auto& c : cases) {
    ManifestRow row = build_status_row("AbCdEfGhIjK", c.status, 3, c.error);
    EXPECT_EQ(row.stage, c.stage) << c.status << "/" << c.error;
    EXPECT_EQ(row.failure_stage, c.failure_stage) << c.status << "/" << c.error;
    EXPECT_EQ(row.failure_category, c.category) << c.status << "/" << c.error;
  }
}

TEST(StatusRows, ProviderAndZoomRules) {
  // An empty provider is written as google, and the one id fills both source_id and panoid.
  ManifestRow row = build_source_status_row("", "AbCdEfGhIjK", "no_metadata", 5, "");
  EXPECT_EQ(row.provider, "google");
  EXPECT_EQ(row.source_id, "AbCdEfGhIjK");
  EXPECT_EQ(row.panoid, "AbCdEfGhIjK");
  EXPECT_EQ(row.zoom, "5");
  EXPECT_EQ(row.schema_version, 1u);
  EXPECT_EQ(row.filename, "");
  // The zoom of 5 passed here is dropped, because Mapillary rows leave that column blank.
  ManifestRow mapillary = build_source_failure_row("mapillary", "1234567890", "failed", 5, "HTTP 500");
  EXPECT_EQ(mapillary.provider, "mapillary");
  EXPECT_EQ(mapillary.zoom, "");
  EXPECT_EQ(mapillary.error, "HTTP 500");
}

TEST(MetadataRows, ColumnFormatsForBothProviders) {
  PanoramaMetadata street;
  street.panoid = "AbCdEfGhIjK";
  street.lat = 1.5;
  street.lon = -122.4194;
  street.heading = 270;
  street.year = 2019;
  street.month = 7;
  DepthMapOutcome saved{"saved", "b/AbCdEfGhIjK.depthmap.png", 512, 256, ""};
  // Coordinates get eight decimals, so 1.5 becomes 1.50000000, and month 7 is padded to 07.
  ManifestRow row = build_metadata_row(street, "success", 4, "b/AbCdEfGhIjK.jpg", "", 8192, 4096, saved);
  EXPECT_EQ(row.provider, "google");
  EXPECT_EQ(row.image_type, "panorama");
  EXPECT_EQ(row.lat, "1.50000000");
  EXPECT_EQ(row.lon, "-122.41940000");
  EXPECT_EQ(row.year, "2019");
  EXPECT_EQ(row.month, "07");
  EXPECT_EQ(row.heading, "270");
  EXPECT_EQ(row.width, "8192");
  EXPECT_EQ(row.zoom, "4");
  EXPECT_EQ(row.filename, "b/AbCdEfGhIjK.jpg");
  EXPECT_EQ(row.depth_map_path, "b/AbCdEfGhIjK.depthmap.png");
  EXPECT_EQ(row.depth_map_width, "512");
  EXPECT_EQ(row.stage, "done");
  EXPECT_EQ(row.failure_stage, "");

  // With the default provider a zero year, month or heading is printed as a value, not blanked.
  street.year = 0;
  street.month = 0;
  street.heading = 0;
  // No status is passed here: the non-empty error is what makes the row a failed one.
  ManifestRow zeros = build_written_row(street, 4, "x.jpg", "integrity check failed: missing file", 0, 0,
                                        depth_map_disabled_outcome());
  EXPECT_EQ(zeros.year, "0");
  EXPECT_EQ(zeros.month, "00");
  EXPECT_EQ(zeros.heading, "0");
  EXPECT_EQ(zeros.width, "0");
  EXPECT_EQ(zeros.status, "failed");
  EXPECT_EQ(zeros.failure_category, "integrity_error");
  EXPECT_EQ(zeros.depth_map_status, "disabled");
  EXPECT_EQ(zeros.depth_map_width, "");

  PanoramaMetadata image;
  image.provider = "mapillary";
  image.panoid = "1234567890";
  image.image_type = "equirectangular";
  image.captured_at = "2021-05-01T10:00:00Z";
  // For Mapillary a zero year or month gives a blank column. The heading is blank too, as long as
  // compass_angle has not been set.
  image.year = 0;
  image.month = 0;
  ManifestRow m = build_metadata_row(image, "exists", 0, "mapillary/1234567890.jpg", "", 2048, 1024,
                                     depth_map_disabled_outcome());
  EXPECT_EQ(m.year, "");
  EXPECT_EQ(m.month, "");
  EXPECT_EQ(m.heading, "");
  EXPECT_EQ(m.zoom, "");
  EXPECT_EQ(m.image_type, "equirectangular");
  EXPECT_EQ(m.captured_at, "2021-05-01T10:00:00Z");
  // The heading comes from compass_angle, with just enough digits to read back as the same double
  // and no exponent, so 1e-7 is written as 0.0000001.
  for (auto [angle, text] : {std::pair{90.0, "90"}, {12.5, "12.5"}, {0.1 + 0.2, "0.30000000000000004"},
                             {1e-7, "0.0000001"}}) {
    image.compass_angle = angle;
    EXPECT_EQ(build_metadata_row(image, "exists", 0, "", "", 0, 0, depth_map_disabled_outcome()).heading, text);
  }
}

}  // namespace
}  // namespace garvik::core
