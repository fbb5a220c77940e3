/*
 * Pins down the rules for area requests, job ids, single result rows and whole results. Most tests
 * run a table of cases through one function and print the failing input with the mismatch. The row
 * and result tests feed JSON text in, so they also cover the protocol readers that the functions
 * under test call. The clock is passed in as a small number such as 7, which makes a fallback to
 * it easy to recognise.
 */
#include "commands/area_checks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace garvik::commands {
namespace {

using json::Value;

// The case with 2 corners and distance 5 breaks both rules and expects the corner text, which
// fixes the order of the checks. 10 is the lowest distance that passes.
TEST(ValidateAreaMetadataRequest, CornersFirstThenDistance) {
  struct Case {
    std::size_t corners;
    double distance;
    std::string_view error;  // empty: passes
  } cases[] = {
      {3, 10, ""},
      {5, 250.5, ""},
      {2, 5, "Area requires at least three coordinates."},
      {0, 100, "Area requires at least three coordinates."},
      {3, 9.999, "Search density distance must be at least 10 meters."},
      {3, std::nan(""), "Search density distance must be at least 10 meters."},
      {3, INFINITY, "Search density distance must be at least 10 meters."},
      {3, -INFINITY, "Search density distance must be at least 10 meters."},
  };
  for (const auto& c : cases) {
    protocol::AreaMetadataRequest request;
    // Every corner is the same point, as only their number is checked, not the shape they make.
    request.bounds_coordinates.assign(c.corners, protocol::AreaPoint{1, 1});
    request.crawling_distance_meters = c.distance;
    auto checked = validate_area_metadata_request(request);
    // A passed check is turned into an empty string, so one comparison covers both outcomes.
    EXPECT_EQ(checked ? "" : checked.error().message(), c.error) << c.corners << " " << c.distance;
  }
}

TEST(ValidateAreaJobId, TrimmedAsciiWordCharactersOnly) {
  // U+3000 is the ideographic space, so trimming has to know more than ASCII blanks; here it sits
  // between the id and a plain space.
  auto ok = validate_area_job_id(" \tabc-1_X\u3000 ");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "abc-1_X");
  // Blanks inside the id are not trimmed away and fail it, as do dots, slashes and question marks.
  // The accented letter is two UTF-8 bytes, neither in the accepted ranges.
  for (std::string_view bad : {"", "   ", "a b", "a.b", "a/b", "../x", "caf\u00e9", "a?b"}) {
    auto checked = validate_area_job_id(bad);
    EXPECT_EQ(checked ? "ok" : checked.error().message(), "Area job id is invalid.") << bad;
  }
}

TEST(ParseResultPoint, ReadsEachRowRule) {
  struct Case {
    std::string_view row;
    std::optional<protocol::AreaResultPoint> point;
  };
  // Builds the expected point with the values a bare row gets: source "area-metadata", no year and
  // empty texts. The status is fixed to "success" because the loop below passes that in.
  auto point = [](double lat, double lng, std::string pano, std::string message = "",
                  std::optional<std::int64_t> year = {}, std::string source = "area-metadata",
                  std::string copyright = "") {
    protocol::AreaResultPoint p;
    p.lat = lat, p.lng = lng, p.pano_id = std::move(pano), p.status = "success", p.message = std::move(message);
    p.year = year, p.source = std::move(source), p.copyright = std::move(copyright);
    return p;
  };
  // Years must be JSON integers that fit a signed 64-bit value. 2021.0 is a floating-point number
  // and 9223372036854775808 is one above the maximum, so both leave the year empty while the point
  // itself survives; -5 is accepted. Coordinates are stricter: a longitude given as the string "8"
  // costs the whole row. A message that is not a string becomes empty and does not fall back to
  // `error`.
  const Case cases[] = {
      {R"({"location":{"lat":47,"lng":8},"panoId":"a"})", point(47, 8, "a")},
      {R"({"point":{"lat":1.5,"lng":-2},"panoid":"b","error":"boom"})", point(1.5, -2, "b", "boom")},
      {R"({"checkedLocation":{"lat":1,"lng":2}})", point(1, 2, "")},
      // A present key ends the search for the location, whatever it holds.
      {R"({"location":null,"point":{"lat":1,"lng":2}})", std::nullopt},
      {R"({"location":{"lat":47,"lng":"8"}})", std::nullopt},
      {R"({"location":{"lat":47}})", std::nullopt},
      {R"({"panoId":"x"})", std::nullopt},
      {R"([1,2])", std::nullopt},
      // A non-string panoId does not fall back to panoid.
      {R"({"location":{"lat":1,"lng":2},"panoId":5,"panoid":"p"})", point(1, 2, "")},
      {R"({"location":{"lat":1,"lng":2},"message":7,"error":"e"})", point(1, 2, "")},
      {R"({"location":{"lat":1,"lng":2},"source":""})", point(1, 2, "", "", {}, "")},
      {R"({"location":{"lat":1,"lng":2},"source":3,"copyright":"(c) X"})",
       point(1, 2, "", "", {}, "area-metadata", "(c) X")},
      {R"({"location":{"lat":1,"lng":2},"date":{"year":2021.0}})", point(1, 2, "")},
      {R"({"location":{"lat":1,"lng":2},"date":{"year":-5}})", point(1, 2, "", "", -5)},
      {R"({"location":{"lat":1,"lng":2},"date":{"year":9223372036854775808}})", point(1, 2, "")},
      // The row's own status never counts.
      {R"({"location":{"lat":1,"lng":2},"status":"error"})", point(1, 2, "")},
  };
  for (const auto& c : cases) {
    // The optionals are compared whole, so a rejected row matches only a case that expects
    // nullopt.
    EXPECT_EQ(parse_result_point(Value::parse(c.row), "success"), c.point) << c.row;
  }
  // The status comes from the caller's argument, here "error", and the date parts are read one by
  // one from `date`.
  auto dated = parse_result_point(
      Value::parse(R"({"location":{"lat":1,"lng":2},"date":{"year":2020,"month":2,"day":29}})"), "error");
  ASSERT_TRUE(dated);
  EXPECT_EQ(dated->status, "error");
  EXPECT_EQ(std::tuple(dated->year, dated->month, dated->day), std::tuple(2020, 2, 29));
}

TEST(BuildAreaMetadataResult, CountsFallBackToTheLists) {
  // Three rows, of which the last has no position: it still counts towards the total of 3 but
  // yields no preview point.
  const Value rows = Value::parse(R"([{"location":{"lat":1,"lng":1}},{"location":{"lat":2,"lng":2}},{"nope":1}])");
  struct Case {
    Value extra;
    std::uint64_t success_count;
  } cases[] = {
      {Value::object(), 3},         {{{"successCount", 12}}, 12},  {{{"successCount", -1}}, 3},
      {{{"successCount", 1.5}}, 3}, {{{"successCount", "12"}}, 3},
  };
  // Only a non-negative integer is believed, so 12 wins over the list. -1, 1.5 and the string "12"
  // all fall back to the list's length of 3.
  for (auto& c : cases) {
    Value result = c.extra;
    result["successResults"] = rows;
    auto built = build_area_metadata_result(result, "", {}, 7);
    EXPECT_EQ(built.success_count, c.success_count) << c.extra;
    EXPECT_EQ(built.preview_layers.total_success, c.success_count);
    EXPECT_EQ(built.preview_layers.success.size(), 2u);  // the row without a position gives no point
    EXPECT_EQ(built.preview_locations, (std::vector<protocol::AreaPoint>{{1, 1}, {2, 2}}));
  }
}

TEST(BuildAreaMetadataResult, TimesPathsFilesAndCoverage) {
  const Value result = Value::parse(R"({
    "errorResults":[{"location":{"lat":5,"lng":5},"message":"no imagery"}],
    "uniquePanoIds":["a","b",3], "checkedLocations":40, "downloadTime":1700000000000, "durationMillis":-5,
    "coverageQa":{"schemaVersion":1,"cells":[]}, "outputPath":"/srv/r.json",
    "files":{"json":"/srv/r.json","panoidsTxt":"/srv/r.panoids.txt","metadataCsv":"/srv/r.metadata.csv"}})");
  auto built = build_area_metadata_result(result, "  ", {}, 7);
  // The result has no errorCount, so the one row in errorResults supplies the number.
  EXPECT_EQ(built.error_count, 1u);
  EXPECT_EQ(built.preview_layers.errors.at(0).message, "no imagery");
  // The length of the array counts, including the entry 3 that is not a string.
  EXPECT_EQ(built.unique_pano_ids, 3u);
  EXPECT_EQ(built.checked_locations, 40u);
  EXPECT_EQ(built.download_time, 1700000000000);
  EXPECT_EQ(built.duration_millis, -5);
  EXPECT_EQ(built.coverage_qa, result["coverageQa"]);
  EXPECT_EQ(built.output_path, "/srv/r.json");  // a blank argument falls back to the result's own path
  // The result's own files give only json and panoidsTxt.
  EXPECT_EQ(built.files, (protocol::AreaMetadataOutputFiles{"/srv/r.json", "/srv/r.panoids.txt", "", "", "", ""}));

  // With `json` empty the other five members are ignored, and the result's own files are used as
  // before.
  protocol::AreaMetadataOutputFiles mine{"", "p", "m", "s", "e", "y"};
  built = build_area_metadata_result(result, " /mine.json ", mine, 7);
  // The blanks around the path stay: they are trimmed only to decide whether it is blank.
  EXPECT_EQ(built.output_path, " /mine.json ");
  EXPECT_EQ(built.files, (protocol::AreaMetadataOutputFiles{"/srv/r.json", "/srv/r.panoids.txt", "", "", "", ""}));
  // Setting `json` alone switches the reply to the whole set given here.
  mine.json = "/mine.json";
  EXPECT_EQ(build_area_metadata_result(result, "", mine, 7).files, mine);

  // A duration of 2.5 is no integer and becomes 0. A result that is an array, null or a string
  // reads like an empty object instead of failing.
  for (std::string_view text : {R"({"durationMillis":2.5})", "[]", "null", R"("text")"}) {
    auto fallback = build_area_metadata_result(Value::parse(text), "", {}, 7);
    EXPECT_EQ(fallback.download_time, 7) << text;
    EXPECT_EQ(fallback.duration_millis, 0) << text;
    EXPECT_TRUE(fallback.coverage_qa.is_null()) << text;
    EXPECT_EQ(fallback.success_count + fallback.error_count + fallback.unique_pano_ids, 0u) << text;
  }
}

// The limits are 5000 successes and 2500 errors. Reaching both exactly is not sampled, one more of
// either is. Each case carries a single row, so the flag cannot come from the number of points.
TEST(BuildAreaMetadataResult, SampledComparesTheCountsNotTheRows) {
  struct Case {
    std::uint64_t success, errors;
    bool sampled;
  } cases[] = {{5000, 2500, false}, {5001, 0, true}, {0, 2501, true}, {8000, 0, true}};
  for (const auto& c : cases) {
    Value result = {{"successCount", c.success},
                    {"errorCount", c.errors},
                    {"successResults", Value::parse(R"([{"location":{"lat":1,"lng":1}}])")}};
    auto built = build_area_metadata_result(result, "", {}, 0);
    EXPECT_EQ(built.preview_layers.sampled, c.sampled) << c.success << " " << c.errors;
    EXPECT_EQ(built.preview_layers.success.size(), 1u);
  }

  // Here the rows themselves pass the limit. With no successCount the total is the list's 5003,
  // while the thinned layer, and the locations copied from it, stop at 5000. Each row has its own
  // latitude, so no two points coincide.
  Value many = {{"successResults", Value::array()}};
  for (int i = 0; i < 5003; ++i) many["successResults"].push_back({{"location", {{"lat", i * 1e-4}, {"lng", 0}}}});
  auto built = build_area_metadata_result(many, "", {}, 0);
  EXPECT_EQ(built.preview_layers.success.size(), 5000u);
  EXPECT_EQ(built.preview_locations.size(), 5000u);
  EXPECT_EQ(built.success_count, 5003u);
  EXPECT_TRUE(built.preview_layers.sampled);
}

}  // namespace
}  // namespace garvik::commands
