/*
 * Pins how job settings travel between JSON and JobConfig in both directions. Reading is tried by
 * two routes, an already parsed Value through json::read and raw text through
 * read_job_config_text; the second adds a line and column to its messages. Writing likewise has a
 * text form in declared order and a Value form with sorted keys, and the round-trip test takes one
 * config through both. Many inputs come from with_required, a valid object to which a case appends
 * the member under test.
 */
#include "core/job_config.h"

#include <gtest/gtest.h>

namespace garvik::core {
namespace {

using json::Value;

// Every required key, with room for more members.
std::string with_required(std::string_view more = "") {
  // The text stops before the closing brace so that a case can append a member, even one already
  // present. In the Value form the later member wins: appending zoom 256 leaves both 3 and 256 in
  // the text, and it is 256 that gets refused.
  std::string text = R"({"inputPaths":["a.txt"],"inlinePanoids":"","outputDir":"/out","zoom":3,"workers":4,)"
                     R"("overwrite":false,"metadataRetries":6,"tileRetries":4,"requestTimeoutSecs":20,)"
                     R"("jpegQuality":95,"namingTemplate":"{panoid}.jpg")";
  // The comma is added only when something follows it, since a trailing comma would make the
  // object invalid JSON.
  if (!more.empty()) text += "," + std::string(more);
  return text + "}";
}

// Folds acceptance and refusal into one string, so that a table can hold both. Going through
// Value::parse leaves no source positions, which is why these messages end without a line and
// column.
std::string value_result(std::string_view text) {
  auto config = json::read<JobConfig>(Value::parse(text));
  return config ? "ok" : config.error().message();
}

// Too-short arrays report the length needed to pass the defaulted fields. `[]` gives 2 because
// provider and mapillary have defaults and inputPaths, at index 2, has none; five elements give 6,
// as sourceSizeMode at index 5 defaults and zoom at index 6 does not. In object form `Zoom` is
// ignored as an unknown key, which leaves zoom missing.
TEST(JobConfigReading, ValueFormErrorsAndAcceptance) {
  struct Case {
    std::string json, result;
  } cases[] = {
      {"{}", "missing field `inputPaths`"},
      {with_required(), "ok"},
      {with_required(R"("zoom":255)"), "ok"},
      {with_required(R"("zoom":256)"), "invalid value: integer `256`, expected u8"},
      {with_required(R"("zoom":-1)"), "invalid value: integer `-1`, expected u8"},
      {with_required(R"("jpegQuality":1000)"), "invalid value: integer `1000`, expected u8"},
      {with_required(R"("zoom":3.0)"), "invalid type: floating point `3.0`, expected u8"},
      {with_required(R"("zoom":"3")"), "invalid type: string \"3\", expected u8"},
      {with_required(R"("workers":-1)"), "invalid value: integer `-1`, expected usize"},
      {with_required(R"("overwrite":0)"), "invalid type: integer `0`, expected a boolean"},
      {with_required(R"("provider":null)"), "invalid type: null, expected a string"},
      {with_required(R"("inputPaths":"a.txt")"), "invalid type: string \"a.txt\", expected a sequence"},
      {with_required(R"("mapillary":null)"), "invalid type: null, expected struct MapillaryOptions"},
      {with_required(R"("mapillary":{"bbox":[1,2,3]})"), "invalid length 3, expected an array of length 4"},
      {with_required(R"("mapillary":{"bbox":[1,2,3,4,5]})"), "invalid length 5, expected fewer elements in array"},
      {with_required(R"("mapillary":{"bbox":"1,2,3,4"})"),
       "invalid type: string \"1,2,3,4\", expected an array of length 4"},
      {with_required(R"("mapillary":["","2048",null,null,null,"mapillary",null,1])"),
       "invalid length 8, expected fewer elements in array"},
      {with_required(R"("mapillary":"x")"), "invalid type: string \"x\", expected struct MapillaryOptions"},
      // both wrong: jpegQuality sorts before zoom
      {with_required(R"("zoom":"a","jpegQuality":"b")"), "invalid type: string \"b\", expected u8"},
      {R"({"Zoom":3,"inputPaths":[],"inlinePanoids":"","outputDir":"o"})", "missing field `zoom`"},
      {"[]", "invalid length 2, expected struct JobConfig with 19 elements"},
      {R"(["google",{},[],"","o"])", "invalid length 6, expected struct JobConfig with 19 elements"},
      {"null", "invalid type: null, expected struct JobConfig"},
      {"\"config\"", "invalid type: string \"config\", expected struct JobConfig"},
  };
  // The input is printed on failure because a result such as "ok" does not tell the rows apart.
  for (const auto& c : cases) EXPECT_EQ(value_result(c.json), c.result) << c.json;
}

TEST(JobConfigReading, RequiredKeysAloneGiveTheReaderDefaults) {
  // The unknown member foo is skipped rather than refused.
  auto config = json::read<JobConfig>(Value::parse(with_required(R"("foo":{"x":1})")));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->provider, "google");
  EXPECT_EQ(config->source_size_mode, "manual");
  EXPECT_FALSE(config->auto_workers);
  EXPECT_FALSE(config->save_depth_maps);
  // An absent size reads as no size, while default_job_config has 2048 by 1024, as the checkpoint
  // text test shows. The reader's defaults and that function's values are separate sets, and
  // merging them would break one of the two tests.
  EXPECT_EQ(config->resize_width, std::nullopt);
  EXPECT_EQ(config->resize_height, std::nullopt);
  EXPECT_EQ(config->proxy_url, std::nullopt);
  // Leaving out the whole mapillary object must give the same options as
  // default_mapillary_options, so the two have to change together.
  EXPECT_EQ(config->mapillary, default_mapillary_options());
  EXPECT_EQ(config->mapillary.image_size, "2048");
  EXPECT_EQ(config->mapillary.image_subdir, "mapillary");
  EXPECT_EQ(config->workers, 4u);
  EXPECT_EQ(config->input_paths, std::vector<std::string>{"a.txt"});
}

TEST(JobConfigReading, ArrayFormInFieldOrder) {
  // The first 18 of the 19 fields, by position; the last, proxyUrl, is left for the checks below
  // to add. The raw string keeps `\n` as two characters, so it is JSON parsing that turns it into
  // the line break between id1 and id2.
  std::string fields18 =
      R"("mapillary",{"imageSize":"1024"},["in.csv"],"id1\nid2","/out","auto",5,null,512,8,true,true,3,2,30,90,)"
      R"(false,"{panoid}.jpg")";
  auto config = json::read<JobConfig>(Value::parse("[" + fields18 + "]"));
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->provider, "mapillary");
  EXPECT_EQ(config->mapillary.image_size, "1024");
  EXPECT_EQ(config->zoom, 5);
  EXPECT_EQ(config->resize_width, std::nullopt);
  EXPECT_EQ(config->resize_height, 512u);
  EXPECT_EQ(config->request_timeout_secs, 30u);
  // Ending the array one element early is accepted because proxyUrl is optional.
  EXPECT_EQ(config->proxy_url, std::nullopt);

  EXPECT_EQ(value_result("[" + fields18 + R"(,"http://127.0.0.1:1"])"), "ok");
  // A null still fills the position of proxyUrl, so the 1 after it is element 20 and one too many.
  EXPECT_EQ(value_result("[" + fields18 + R"(,null,1])"), "invalid length 20, expected fewer elements in array");

  std::string too_long = "[" + fields18 + ",null,1]";
  // The text reader reports where the surplus stands, not how many elements there are. The opening
  // bracket and the 18 fields take 123 columns and `,null,` takes six, so the extra 1 is at column
  // 130.
  json::TextReader reader(too_long);
  auto text = read_job_config_text(reader);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "trailing characters at line 1 column 130");
}

TEST(JobConfigReading, TextFormFindsRepeatedKeysWithPositions) {
  std::string text = with_required("\n\"zoom\":4");
  json::TextReader reader(text);
  auto config = read_job_config_text(reader);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), "duplicate field `zoom` at line 2 column 8");

  json::TextReader missing("{\"inputPaths\": [],\n \"inlinePanoids\": \"\"}");
  // A missing field is known only once the object closes, so the position is that of the closing
  // brace, column 21. outputDir is named because it is the first absent required field in declared
  // order.
  EXPECT_EQ(read_job_config_text(missing).error().message(), "missing field `outputDir` at line 2 column 21");
}

TEST(JobConfigWriting, CheckpointTextKeepsDeclaredOrder) {
  // This pins key order, indentation and default values at once, so a change to one of them shows
  // up here as a change of the stored form. Unset mapillary members such as bbox appear as null,
  // but an unset proxyUrl gets no line, and neither does accessToken.
  json::Writer writer(json::Layout::pretty);
  write_job_config_text(default_job_config(), writer);
  EXPECT_EQ(writer.text(),
            "{\n"
            "  \"provider\": \"google\",\n"
            "  \"mapillary\": {\n"
            "    \"imageSize\": \"2048\",\n"
            "    \"bbox\": null,\n"
            "    \"metadataDir\": null,\n"
            "    \"metadataFile\": null,\n"
            "    \"imageSubdir\": \"mapillary\",\n"
            "    \"metadata\": null\n"
            "  },\n"
            "  \"inputPaths\": [],\n"
            "  \"inlinePanoids\": \"\",\n"
            "  \"outputDir\": \"\",\n"
            "  \"sourceSizeMode\": \"manual\",\n"
            "  \"zoom\": 3,\n"
            "  \"resizeWidth\": 2048,\n"
            "  \"resizeHeight\": 1024,\n"
            "  \"workers\": 16,\n"
            "  \"autoWorkers\": false,\n"
            "  \"overwrite\": false,\n"
            "  \"metadataRetries\": 6,\n"
            "  \"tileRetries\": 4,\n"
            "  \"requestTimeoutSecs\": 20,\n"
            "  \"jpegQuality\": 95,\n"
            "  \"saveDepthMaps\": false,\n"
            "  \"namingTemplate\": \"{lat},{lon}_{year}-{month}_{panoid}_d{heading}_z{zoom}.jpg\"\n"
            "}");
}

TEST(JobConfigWriting, ValueFormSortsKeysAndOmitsAbsentProxy) {
  JobConfig config = default_job_config();
  // Two kinds of absence are compared: a reset width is written as null, while a missing proxyUrl
  // drops its key.
  config.resize_width.reset();
  config.mapillary.bbox = Bbox{1, 2, 3, 4};
  std::string printed = json::write_compact(json::to_value(config));
  // The first 40 characters are enough to show the sorting: autoWorkers leads here, although
  // provider is declared first.
  EXPECT_EQ(printed.substr(0, 40), R"({"autoWorkers":false,"inlinePanoids":"",)");
  EXPECT_NE(printed.find(R"("resizeWidth":null)"), std::string::npos);
  EXPECT_EQ(printed.find("proxyUrl"), std::string::npos);
  EXPECT_EQ(json::write_compact(json::to_value(config.mapillary)),
            R"({"bbox":[1.0,2.0,3.0,4.0],"imageSize":"2048","imageSubdir":"mapillary","metadata":null,)"
            R"("metadataDir":null,"metadataFile":null})");

  // An empty string counts as present and is written, so emptiness must not become the test for
  // omission.
  config.proxy_url = "";
  EXPECT_NE(json::write_compact(json::to_value(config)).find(R"("proxyUrl":"")"), std::string::npos);
}

TEST(JobConfigWriting, RoundTripsThroughBothFormsWithoutTheToken) {
  // The odd members each probe a different loss: whole numbers in bbox must become doubles, an
  // empty metadataDir must not turn into null, and the miscased AccessToken must not overwrite the
  // token.
  auto config = json::read<JobConfig>(Value::parse(with_required(
      R"("provider":"mapillary","proxyUrl":"http://127.0.0.1:7890","resizeWidth":null,)"
      R"("mapillary":{"accessToken":"MLY|secret","bbox":[1,2,3,4],"metadataDir":"",)"
      R"("metadata":{"id":"1","n":[1,-2,2.5,true,null,"s"]},"AccessToken":"x"})")));
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->mapillary.access_token, "MLY|secret");
  EXPECT_EQ(config->mapillary.bbox, (Bbox{1.0, 2.0, 3.0, 4.0}));
  // Metadata is kept as free-form JSON, so 2.5 stays floating point and -2 stays an integer.
  EXPECT_TRUE((*config->mapillary.metadata)["n"][2].is_number_float());
  EXPECT_TRUE((*config->mapillary.metadata)["n"][1].is_number_integer());

  json::Writer writer(json::Layout::pretty);
  write_job_config_text(*config, writer);
  // The search covers the whole text, so the token would be caught under whatever key it was
  // written.
  EXPECT_EQ(writer.text().find("secret"), std::string::npos);
  EXPECT_NE(writer.text().find("\"bbox\": [\n      1.0,"), std::string::npos);
  json::TextReader reader(writer.text());
  auto from_text = read_job_config_text(reader);
  auto from_value = json::read<JobConfig>(json::to_value(*config));
  ASSERT_TRUE(from_text && from_value);
  JobConfig expected = *config;
  // The token is the one permitted difference; the rest must compare equal after either trip.
  expected.mapillary.access_token.clear();
  EXPECT_EQ(*from_text, expected);
  EXPECT_EQ(*from_value, expected);
}

TEST(JobConfigProxy, NullAndAbsentAreTheSameAndStorageDropsCredentials) {
  auto absent = json::read<JobConfig>(Value::parse(with_required()));
  auto null = json::read<JobConfig>(Value::parse(with_required(R"("proxyUrl":null)")));
  ASSERT_TRUE(absent && null);
  EXPECT_EQ(*absent, *null);

  JobConfig config = *absent;
  config.proxy_url = "http://alice:pw@127.0.0.1:7890";
  json::Writer writer(json::Layout::pretty);
  // The credentials are dropped by job_config_for_storage before the writer sees the config; host
  // and port have to remain.
  write_job_config_text(job_config_for_storage(config), writer);
  EXPECT_NE(writer.text().find(R"("proxyUrl": "http://127.0.0.1:7890")"), std::string::npos);
  EXPECT_EQ(writer.text().find("alice"), std::string::npos);
}

// No option is required here, so both `{}` and `[]` are accepted and a short array fills from the
// front. Wrong types are still refused: a numeric imageSize is not converted to text.
TEST(MapillaryOptionsReading, EveryKeyDefaults) {
  struct Case {
    std::string json;
    std::string result;
  } cases[] = {
      {"{}", "ok"},
      {"[]", "ok"},
      {R"(["tok","256"])", "ok"},
      {R"({"imageSize":2048})", "invalid type: integer `2048`, expected a string"},
      {R"({"bbox":[1,2,"3",4]})", "invalid type: string \"3\", expected f64"},
      {"null", "invalid type: null, expected struct MapillaryOptions"},
      {"true", "invalid type: boolean `true`, expected struct MapillaryOptions"},
  };
  for (const auto& c : cases) {
    auto r = json::read<MapillaryOptions>(Value::parse(c.json));
    EXPECT_EQ(r ? "ok" : r.error().message(), c.result) << c.json;
  }
  // The two elements go to accessToken and imageSize. The remaining five take their defaults,
  // which need not be empty, as imageSubdir shows.
  auto partial = json::read<MapillaryOptions>(Value::parse(R"(["tok","256"])"));
  EXPECT_EQ(partial->access_token, "tok");
  EXPECT_EQ(partial->image_size, "256");
  EXPECT_EQ(partial->image_subdir, "mapillary");
  EXPECT_EQ(partial->metadata, std::nullopt);
}

// These indexes are also the positions of the array form, so moving a field affects both. A key in
// the wrong case gives nullopt, in line with the reader treating `Zoom` as unknown.
TEST(FieldIndexes, ExactCaseSensitiveMatch) {
  EXPECT_EQ(job_config_field_index("provider"), 0u);
  EXPECT_EQ(job_config_field_index("zoom"), 6u);
  EXPECT_EQ(job_config_field_index("proxyUrl"), 18u);
  EXPECT_EQ(job_config_field_index("Zoom"), std::nullopt);
  EXPECT_EQ(mapillary_options_field_index("accessToken"), 0u);
  EXPECT_EQ(mapillary_options_field_index("metadata"), 6u);
  EXPECT_EQ(mapillary_options_field_index("AccessToken"), std::nullopt);
}

}  // namespace
}  // namespace garvik::core
