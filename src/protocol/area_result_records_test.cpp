/*
 * Pins the JSON form of the area result records and the thresholds of area_preview_is_sampled. The
 * reading cases parse a text, hand it to json::read and compare either the whole record or the
 * exact error message, so a reworded message fails them as well. The writing case fills one result
 * by hand and compares compact text, in which keys come out sorted and not in the order of the
 * field tables.
 */
#include "protocol/area_result_records.h"

#include <gtest/gtest.h>

namespace garvik::protocol {
namespace {

using json::Value;

// An array fills the paths by position in the order of the record's field table, so moving an
// entry there changes what the array cases read.
TEST(AreaMetadataOutputFilesReading, EveryPathDefaultsToEmpty) {
  struct Case {
    std::string_view json;
    AreaMetadataOutputFiles files;
  } cases[] = {
      {"{}", {}},
      {"[]", {}},
      {R"({"json":"/r/a.json","other":5})", {"/r/a.json", "", "", "", "", ""}},
      {R"(["a.json","a.panoids.txt"])", {"a.json", "a.panoids.txt", "", "", "", ""}},
      {R"(["1","2","3","4","5","6"])", {"1", "2", "3", "4", "5", "6"}},
      {R"({"summaryJson":"s","errorsJson":"e","successJson":"o","metadataCsv":"m","panoidsTxt":"p","json":"j"})",
       {"j", "p", "m", "o", "e", "s"}},
  };
  for (const auto& c : cases) {
    auto r = json::read<AreaMetadataOutputFiles>(Value::parse(c.json));
    ASSERT_TRUE(r) << c.json << ": " << r.error().message();
    EXPECT_EQ(*r, c.files) << c.json;
  }

  // The default covers a missing key only: null or a number under a known key is an error, while
  // the unknown key "other" above is skipped.
  struct Failure {
    std::string_view json, error;
  } failures[] = {
      {R"({"json":null})", "invalid type: null, expected a string"},
      {R"({"panoidsTxt":3})", "invalid type: integer `3`, expected a string"},
      {R"(["1","2","3","4","5","6","7"])", "invalid length 7, expected fewer elements in array"},
      {R"("a.json")", "invalid type: string \"a.json\", expected struct AreaMetadataOutputFiles"},
      {"null", "invalid type: null, expected struct AreaMetadataOutputFiles"},
  };
  for (const auto& c : failures) {
    auto r = json::read<AreaMetadataOutputFiles>(Value::parse(c.json));
    EXPECT_EQ(r ? "ok" : r.error().message(), c.error) << c.json;
  }
}

TEST(AreaMetadataResultJson, SortedKeysNullsAndVerbatimCoverage) {
  AreaResultPoint undated{48.1, 11.5, "pano-a", "success", "", std::nullopt, std::nullopt, std::nullopt,
                          "area-metadata", ""};
  AreaResultPoint failed{48.2, 11.6, "", "error", "timeout", 2021, 7, 3, "probe", "© someone"};
  AreaMetadataResult result;
  result.output_path = "/exports/area-metadata-20240101-000000.json";
  result.files.json = result.output_path;
  result.success_count = 1;
  result.error_count = 1;
  result.unique_pano_ids = 1;
  result.download_time = 1700000000000;
  result.duration_millis = -5;
  // Unsorted keys and 2.0 are chosen to show what writing does to a free value: keys are sorted at
  // every depth, even inside the array, yet 2.0 does not become 2.
  result.coverage_qa = Value::parse(R"({"schemaVersion":1,"grid":{"rows":2,"cells":[{"z":1,"a":2.0}]}})");
  result.preview_locations = {{48.1, 11.5}};
  result.preview_layers = {{undated}, {failed}, {{48.15, 11.55, 1, "success"}}, 1, 1, false};

  Value value = json::to_value(result);
  std::string text = json::write_compact(value);
  // Compares only the start, up to the opening quote of the json path; the previews are compared
  // separately below.
  EXPECT_TRUE(text.starts_with(R"({"checkedLocations":0,"coverageQa":{"grid":{"cells":[{"a":2.0,"z":1}],"rows":2},)"
                               R"("schemaVersion":1},"downloadTime":1700000000000,"durationMillis":-5,)"
                               R"("errorCount":1,"files":{"errorsJson":"","json":")"))
      << text;
  EXPECT_EQ(value["coverageQa"], result.coverage_qa);
  EXPECT_EQ(json::write_compact(value["previewLayers"]),
            R"({"clusters":[{"count":1,"lat":48.15,"lng":11.55,"status":"success"}],)"
            R"("errors":[{"copyright":"© someone","day":3,"lat":48.2,"lng":11.6,"message":"timeout","month":7,)"
            R"("panoId":"","source":"probe","status":"error","year":2021}],"sampled":false,)"
            R"("success":[{"copyright":"","day":null,"lat":48.1,"lng":11.5,"message":"","month":null,)"
            R"("panoId":"pano-a","source":"area-metadata","status":"success","year":null}],)"
            R"("totalErrors":1,"totalSuccess":1})");
  EXPECT_EQ(json::write_compact(value["previewLocations"]), R"([{"lat":48.1,"lng":11.5}])");

  // Without a coverage report the key is still there, as null.
  EXPECT_TRUE(json::to_value(AreaMetadataResult{})["coverageQa"].is_null());
  // One key for each entry of the record's field table, so a new field changes this number.
  EXPECT_EQ(json::to_value(AreaMetadataResult{}).size(), 11u);
}

TEST(AreaPreviewSampling, LimitsAreInclusive) {
  // Both totals exactly at their limits are not sampled; one point over either limit is enough,
  // even when the other total is 0.
  EXPECT_FALSE(area_preview_is_sampled(5000, 2500));
  EXPECT_TRUE(area_preview_is_sampled(5001, 0));
  EXPECT_TRUE(area_preview_is_sampled(0, 2501));
}

}  // namespace
}  // namespace garvik::protocol
