/*
 * Checks how an area metadata request is read from JSON and written back as the compact body. A
 * helper builds one valid request and replaces or removes a single member, so a table entry can
 * differ from it in just one respect. Results are compared as "ok" or as the exact error message.
 * The later tests take a request through reading, writing and reading again, and cover the forms a
 * single point can have.
 */
#include "protocol/area_request_records.h"

#include <cmath>

#include <gtest/gtest.h>

namespace garvik::protocol {
namespace {

using json::Value;

// A complete request whose members can be replaced one at a time.
std::string request(std::string_view replace_key = "", std::string_view replace_with = "") {
  // The corners come as an object, an array and an object with its keys swapped, and read as {1,
  // 2}, {3, 4} and {5, 6}. The optional strategy, seedPoints and outputDir are left out.
  Value v = Value::parse(R"({"boundsCoordinates":[{"lat":1,"lng":2},[3,4],{"lng":6,"lat":5}],
    "crawlingDistanceMeters":25.5,"options":{"outdoorOnly":true,"searchType":"grid"},
    "filters":{"date":{"from":"2020-01","to":"2024-12"},"copyright":"","sampleSize":0}})");
  if (!replace_key.empty()) {
    // An empty replacement removes the member. To set a member to null, pass the text "null".
    if (replace_with.empty()) {
      v.erase(std::string(replace_key));
    } else {
      v[std::string(replace_key)] = Value::parse(replace_with);
    }
  }
  return v.dump();
}

std::string read_result(std::string_view text) {
  auto r = json::read<AreaMetadataRequest>(Value::parse(text));
  return r ? "ok" : r.error().message();
}

// A sampleSize of 2.5 is an error of type, while -1 is an integer but an error of value. In array
// form six elements are enough, because outputDir is last and defaulted. Five are refused although
// seedPoints is optional: a plain optional may be missing from an object but must hold its place
// in an array.
TEST(AreaMetadataRequestReading, AcceptsWhatTheControllerJudgesAndRefusesWrongKinds) {
  struct Case {
    std::string json;
    std::string_view result;
  } cases[] = {
      {request(), "ok"},
      // two corners and a short distance read: only the validation refuses them
      {request("boundsCoordinates", "[[1,2],[3,4]]"), "ok"},
      {request("crawlingDistanceMeters", "5"), "ok"},
      {request("strategy", "null"), "ok"},
      {request("seedPoints", "[]"), "ok"},
      {request("filters", R"({"date":{"from":"","to":""},"copyright":"","sampleSize":2.5})"),
       "invalid type: floating point `2.5`, expected u64"},
      {request("filters", R"({"date":{"from":"","to":""},"copyright":"","sampleSize":-1})"),
       "invalid value: integer `-1`, expected u64"},
      {request("filters", R"({"copyright":"","sampleSize":1})"), "missing field `date`"},
      {request("filters", R"([["a","b"],"c"])"), "invalid length 2, expected struct AreaMetadataFilters with 3 elements"},
      {request("options", R"({"outdoorOnly":"yes","searchType":"grid"})"),
       "invalid type: string \"yes\", expected a boolean"},
      {request("options", R"([true])"), "invalid length 1, expected struct AreaMetadataOptions with 2 elements"},
      {request("boundsCoordinates", R"([{"lat":1,"lon":2}])"), "missing field `lng`"},
      {request("boundsCoordinates", R"([[1]])"), "invalid length 1, expected struct AreaPoint with 2 elements"},
      {request("boundsCoordinates", R"([[1,2,3]])"), "invalid length 3, expected fewer elements in array"},
      {request("boundsCoordinates", R"([{"lat":"1","lng":2}])"), "invalid type: string \"1\", expected f64"},
      {request("boundsCoordinates", "null"), "invalid type: null, expected a sequence"},
      {request("crawlingDistanceMeters", "null"), "invalid type: null, expected f64"},
      {request("outputDir", "7"), "invalid type: integer `7`, expected a string"},
      {request("seedPoints", R"({"lat":1,"lng":2})"), "invalid type: map, expected a sequence"},
      {R"({"boundsCoordinates":[]})", "missing field `crawlingDistanceMeters`"},
      {"null", "invalid type: null, expected struct AreaMetadataRequest"},
      {R"(["s",[],10,[true,"t"],[["a","b"],"c",1],null])", "ok"},
      {R"(["s",[],10,[true,"t"],[["a","b"],"c",1]])",
       "invalid length 5, expected struct AreaMetadataRequest with 7 elements"},
      {R"(["s",[],10,[true,"t"],[["a","b"],"c",1],null,"o",1])", "invalid length 8, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_result(c.json), c.result) << c.json;

  // Looks at the values behind the accepted six-element array: the null seedPoints and the
  // left-off outputDir both become nullopt, and the nested arrays fill the filters by position.
  auto six = json::read<AreaMetadataRequest>(Value::parse(R"(["s",[],10,[true,"t"],[["a","b"],"c",1],null])"));
  ASSERT_TRUE(six);
  EXPECT_EQ(six->output_dir, std::nullopt);
  EXPECT_EQ(six->seed_points, std::nullopt);
  EXPECT_EQ(six->filters, (AreaMetadataFilters{{"a", "b"}, "c", 1}));
}

TEST(AreaMetadataRequestText, BodyHasAllKeysInDeclaredOrderAndDropsUnknownOnes) {
  Value args = Value::parse(request());
  args["strategy"] = "adaptive";  // sorts after every key but one; the body puts it first
  args["zoomBoost"] = 3;          // a setting the record does not know never reaches the controller
  // Given as an integer but stored as a double, so the body says 100.0.
  args["crawlingDistanceMeters"] = 100;
  auto parsed = json::read<AreaMetadataRequest>(args);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->bounds_coordinates, (std::vector<AreaPoint>{{1, 2}, {3, 4}, {5, 6}}));
  std::string body = write_area_metadata_request_text(*parsed);
  EXPECT_EQ(body,
            R"({"strategy":"adaptive","boundsCoordinates":[{"lat":1.0,"lng":2.0},{"lat":3.0,"lng":4.0},)"
            R"({"lat":5.0,"lng":6.0}],"crawlingDistanceMeters":100.0,"options":{"outdoorOnly":true,"searchType":"grid"},)"
            R"("filters":{"date":{"from":"2020-01","to":"2024-12"},"copyright":"","sampleSize":0},)"
            R"("seedPoints":null,"outputDir":null})");
  // The body reads back as the same request, and writing that again gives the same bytes.
  auto again = json::read<AreaMetadataRequest>(Value::parse(body));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *parsed);
  EXPECT_EQ(write_area_metadata_request_text(*again), body);

  // A nearly empty request still writes every key: the unset strategy as null and the missing
  // corners as []. The distance prints as 0.0 and sampleSize as 0, because one is a double and the
  // other an integer.
  AreaMetadataRequest bare;
  bare.seed_points = std::vector<AreaPoint>{{48.1, 11.5}};
  bare.output_dir = "/data/areas";
  EXPECT_EQ(write_area_metadata_request_text(bare),
            R"({"strategy":null,"boundsCoordinates":[],"crawlingDistanceMeters":0.0,)"
            R"("options":{"outdoorOnly":false,"searchType":""},)"
            R"("filters":{"date":{"from":"","to":""},"copyright":"","sampleSize":0},)"
            R"("seedPoints":[{"lat":48.1,"lng":11.5}],"outputDir":"/data/areas"})");
}

// An array is read by position, latitude first, while an object is read by key, so its order does
// not matter. A string such as "48,11" is refused, not split.
TEST(AreaPointForms, ArrayObjectValueAndPrettyText) {
  auto from_array = json::read<AreaPoint>(Value::parse("[48.1, 11.5]"));
  auto from_object = json::read<AreaPoint>(Value::parse(R"({"lng":11.5,"lat":48.1})"));
  ASSERT_TRUE(from_array && from_object);
  EXPECT_EQ(*from_array, (AreaPoint{48.1, 11.5}));
  EXPECT_EQ(*from_object, *from_array);
  EXPECT_EQ(json::read<AreaPoint>(Value::parse("\"48,11\"")).error().message(),
            "invalid type: string \"48,11\", expected struct AreaPoint");

  EXPECT_EQ(json::write_compact(json::to_value(AreaPoint{-33.0, 151.25})), R"({"lat":-33.0,"lng":151.25})");
  EXPECT_EQ(write_area_point_pretty_text({-33.0, 151.25}), "{\n  \"lat\": -33.0,\n  \"lng\": 151.25\n}");
  // JSON has no NaN, so it turns into null. Such a point does not read back, because a double
  // field refuses null.
  EXPECT_TRUE(json::to_value(AreaPoint{std::nan(""), 1})["lat"].is_null());
}

}  // namespace
}  // namespace garvik::protocol
