// The pure parts of the Mapillary source: id inputs, the streamed metadata file, the record conversion and the
// size choice, each as a table of the cases that tell a right answer from a near miss.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/mapillary/image_ids.h"
#include "core/mapillary/metadata_file.h"
#include "core/mapillary/metadata_record.h"
#include "core/mapillary/sizes.h"
#include "core/testing/temp_dir.h"

namespace garvik::core::mapillary {
namespace {

namespace json = platform::json;
using ::testing::ElementsAre;

// Runs the input loader on files in a temporary folder, with file names given relative to it.
class MapillaryInputs : public garvik::testing::TempDirTest {
 protected:
  std::expected<InputSummary, Error> load(std::vector<std::string> paths, std::string inline_text = "",
                                          std::optional<std::string> metadata_file = std::nullopt) {
    JobConfig config;
    config.provider = "mapillary";
    for (auto& p : paths) p = (dir_ / p).string();
    config.input_paths = paths;
    config.inline_panoids = inline_text;
    // Left unset unless a test names a file, so the loader sees a metadata file only where the
    // test is about one.
    if (metadata_file) config.mapillary.metadata_file = (dir_ / *metadata_file).string();
    return load_mapillary_inputs(config);
  }
  std::string error_of(const std::expected<InputSummary, Error>& r) { return r ? "<ok>" : r.error().message(); }
};

TEST_F(MapillaryInputs, FilesAndInlineTextYieldIdsInOrder) {
  // Blank lines and the spaces around an id are dropped, and CRLF line ends are accepted.
  put("a.txt", "123\r\n\r\n  456  \n");
  // The upper-case extension is still read as JSON. Ids may be numbers or strings, alone or nested
  // in arrays, "data" or "images". A provider that is not a string, here 5, does not make the
  // record foreign.
  put("b.JSON", R"([1, "2", [3], {"id": 4}, {"data": [5]}, {"images": {"source_id": 6}}, {"provider": 5, "id": 7}])");
  // source_id wins over id, so this row gives 8. The 9 in the expected list comes from the inline
  // text, which is why it stands last.
  put("c.csv", "provider,id,source_id\nmapillary,9,8\n");
  auto summary = load({"a.txt", "b.JSON", "c.csv"}, " 7\t8\n9 7 ");
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_THAT(summary->panoids, ElementsAre("123", "456", "1", "2", "3", "4", "5", "6", "7", "8", "9"));
  EXPECT_EQ(summary->duplicate_count, 3u);  // 7 and 8 inline, 7 again
  EXPECT_EQ(summary->invalid_count, 0u);
  // Eleven ids were kept, but the sample holds eight.
  EXPECT_EQ(summary->sample.size(), 8u);
}

TEST_F(MapillaryInputs, TheFirstBadInputFailsTheLoad) {
  put("comma.txt", "1,2\n");
  put("other.json", R"({"provider": "google", "id": 1})");
  put("empty.json", "{}");
  put("neg.json", "[-1]");
  put("blank.json", R"([" 1"])");
  put("nocol.csv", "name\nx\n");
  // The first row is valid. The second has an empty provider cell, which counts as another source
  // and fails the file.
  put("prov.csv", "provider,id\nmapillary,1\n,2\n");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"comma.txt", "无效的 Mapillary 影像 ID：1,2"},
      {"other.json", "输入记录的数据来源与 Mapillary 不一致"},
      {"empty.json", "JSON 输入需要影像 id、source_id 或 data 数组"},
      {"neg.json", "Mapillary 影像 ID 必须是数字字符串"},
      {"blank.json", "无效的 Mapillary 影像 ID： 1"},
      {"nocol.csv", "CSV 缺少 source_id、id 或 panoid 列"},
      {"prov.csv", "CSV 中包含其他来源的记录"},
      {"missing.txt", "无法读取 " + (dir_ / "missing.txt").string()},
  };
  // Every file is loaded on its own, so one message cannot hide another. A comma does not separate
  // ids in a text file, and the JSON string " 1" is not trimmed.
  for (const auto& [file, message] : cases) EXPECT_EQ(error_of(load({file})), message) << file;
  // Inline text that is a JSON array is read as JSON: the id reported is the empty string inside
  // it, not the brackets.
  EXPECT_EQ(error_of(load({}, R"([""])")), "无效的 Mapillary 影像 ID：");
}

TEST_F(MapillaryInputs, TheMetadataFileSuppliesIdsOnlyWhenNothingElseIsGiven) {
  put("all.json", R"([{"id": "11"}, {"id": 12, "provider": "mapillary"}])");
  // Inline text of nothing but white space counts as no input, so the metadata file supplies the
  // ids.
  auto from_file = load({}, " \n ", "all.json");
  ASSERT_TRUE(from_file);
  EXPECT_THAT(from_file->panoids, ElementsAre("11", "12"));
  put("one.txt", "5\n");
  // One id from a list is enough for the metadata file's ids to be left out.
  auto from_input = load({"one.txt"}, "", "all.json");
  ASSERT_TRUE(from_input);
  EXPECT_THAT(from_input->panoids, ElementsAre("5"));
}

class MetadataFile : public garvik::testing::TempDirTest {
 protected:
  // Writes the text to a file, loads it and returns the collected ids, or the error without any
  // ids collected before it.
  std::expected<std::vector<std::string>, Error> ids_of(std::string_view text) {
    auto path = put("m.json", text);
    std::vector<std::string> ids;
    auto read = load_mapillary_metadata(path, ids);
    if (!read) return std::unexpected(read.error());
    return ids;
  }
};

TEST_F(MetadataFile, RecordChecksAndReaderErrors) {
  // The "]" inside a string must not be taken for the end of an array. White space around the
  // array and a line break between records are accepted.
  auto good = ids_of(" [ {\"id\": \"1\", \"x\": [\"]\"]},\n {\"id\": 2} ] \n");
  ASSERT_TRUE(good) << good.error().chain();
  EXPECT_THAT(*good, ElementsAre("1", "2"));
  EXPECT_TRUE(ids_of("[]")->empty());

  // Failures inside the array share this message and carry the detail as their single cause. The
  // position for a refused record is its last character: in the duplicate case the second line is
  // one space and nine characters, hence column 10.
  const std::string prefix = "Mapillary 下载元信息无效：" + (dir_ / "m.json").string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"id\": 1}", "invalid type: map, expected Mapillary 元信息记录数组 at line 1 column 9"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[{\"id\": 1},\n {\"id\": 1}]", "下载元信息包含重复的影像 ID：1 at line 2 column 10"},
      {"[{\"id\": 1, \"provider\": null}]", "下载元信息包含其他来源的记录 at line 1 column 28"},
      {"[{\"name\": 1}]", "Mapillary 影像 ID 必须是数字字符串 at line 1 column 12"},
      {"[{\"id\": 1} {\"id\": 2}]", "expected `,` or `]` at line 1 column 12"},
      {"[{\"id\": 1},\n  {\"id\": x}]", "expected value at line 2 column 10"},
      {"[{\"id\": 1}", "EOF while parsing a list at line 1 column 10"},
  };
  for (const auto& [text, cause] : cases) {
    auto read = ids_of(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().message(), prefix) << text;
    EXPECT_EQ(read.error().causes(), std::vector<std::string>{cause}) << text;
  }
  // Text after the closed array is reported differently: the reader's message stands alone,
  // without the file prefix.
  auto trailing = ids_of("[] x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message(), "trailing characters at line 1 column 4");
}

TEST_F(MetadataFile, FeedSendsWantedRecordsInFileOrderAndCountsTheMissing) {
  auto path = put("m.json", R"([{"id": "3"}, {"id": "1"}, {"id": "2"}])");
  // Room for eight items lets the feed finish before anything is taken out, as no other thread
  // empties the queue here.
  platform::sync::BoundedQueue<DownloadItem> channel(8);
  // The file order 3, 1, 2 decides the sending order, not the wanted order 1, 3, 9. Record 2 is
  // not wanted and is left out, and 9 is never found, so one record is missing. That error comes
  // after the found records have been sent.
  auto fed = feed_item_channel({"1", "3", "9"}, path, {}, channel);
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().message(), "下载元信息缺少 1 条待下载记录");
  std::vector<std::string> got;
  while (auto item = channel.pop()) {
    EXPECT_EQ((*item->record)["id"], item->id);
    got.push_back(item->id);
  }
  EXPECT_THAT(got, ElementsAre("3", "1"));

  platform::sync::BoundedQueue<DownloadItem> closed(1);
  // Closed before the feed starts, so the first send fails and gives its own error instead of a
  // count of missing records.
  closed.close();
  auto gone = feed_item_channel({"3"}, path, {}, closed);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "下载元信息队列已关闭");
}

TEST(MetadataRecord, ConversionRules) {
  auto parse = [](std::string_view text) { return parse_mapillary_metadata(json::Value::parse(text), "7"); };
  auto message = [&](std::string_view text) {
    auto r = parse(text);
    return r ? std::string("<ok>") : r.error().message();
  };
  // A computed_geometry that is present but empty is still chosen, so the usable geometry beside
  // it does not help. Only null makes the conversion fall back, as the record further down shows.
  EXPECT_EQ(message(R"({"computed_geometry": {}, "geometry": {"coordinates": [1, 2]}, "is_pano": true})"), "无效的经度");
  // A null geometry counts as present and fails on its longitude, while a record without the key
  // is reported as lacking coordinates.
  EXPECT_EQ(message(R"({"geometry": null, "is_pano": true})"), "无效的经度");
  EXPECT_EQ(message(R"({"is_pano": true})"), "Mapillary metadata 缺少坐标");
  EXPECT_EQ(message("[1]"), "Mapillary metadata 缺少坐标");
  EXPECT_EQ(message(R"({"geometry": {"coordinates": [10]}, "is_pano": true})"), "无效的纬度");
  EXPECT_EQ(message(R"({"geometry": {"coordinates": [180.0001, 0]}, "is_pano": true})"), "坐标超出有效范围");
  // Longitude 180 and latitude -90 are inside the range, so the check gets as far as is_pano,
  // where the number 1 is not accepted as a boolean.
  EXPECT_EQ(message(R"({"geometry": {"coordinates": [180, -90]}, "is_pano": 1})"), "Mapillary metadata 缺少 is_pano");

  // One millisecond before the epoch falls in December 1969, so negative times must round down to
  // the earlier second. The computed angle is a string and is passed over for compass_angle, whose
  // 30.5 rounds to 31.
  auto m = parse(R"({"computed_geometry": null, "geometry": {"coordinates": [180, -90]}, "is_pano": false,
                     "captured_at": -1, "computed_compass_angle": "12", "compass_angle": 30.5, "sequence": "s"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->captured_at, "1969-12-31T23:59:59.999+00:00");
  EXPECT_EQ(m->year, 1969);
  EXPECT_EQ(m->month, 12);
  EXPECT_EQ(m->heading, 31);
  EXPECT_EQ(m->image_type, "perspective");
  EXPECT_EQ(m->provider, "mapillary");
  EXPECT_EQ(m->panoid, "7");

  // A capture time written as a JSON floating-point number is not used, even though its value is
  // whole: the time stays empty and the year 0. The record itself is still accepted.
  auto floaty = parse(R"({"geometry": {"coordinates": [0, 0]}, "is_pano": true, "captured_at": 1.6e12})");
  ASSERT_TRUE(floaty);
  EXPECT_EQ(floaty->captured_at, "");
  EXPECT_EQ(floaty->year, 0);
  EXPECT_FALSE(floaty->compass_angle);

  // The angle is wrapped into one turn first and rounded afterwards, so 360 is a possible heading:
  // -0.4 becomes 359.6 and then 360, while 720.2 becomes 0.2 and then 0.
  for (auto [angle, heading] : {std::pair{359.6, 360}, {-0.4, 360}, {720.2, 0}, {-10.4, 350}}) {
    auto h = parse(fmt::format(R"({{"geometry": {{"coordinates": [0, 0]}}, "is_pano": true, "compass_angle": {}}})", angle));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->heading, heading) << angle;
  }
  // Whole seconds are written without a fraction, unlike the .999 above.
  EXPECT_EQ(rfc3339_millis(1600000000000), "2020-09-13T12:26:40+00:00");
}

// Builds a record with a usable link for each label. Width and height are JSON values so that a
// test can pass a floating-point number.
json::Value sized_record(std::vector<std::string> labels, json::Value width = 4000, json::Value height = 3000) {
  json::Value record = {{"id", "5"}, {"width", width}, {"height", height}};
  for (const auto& label : labels) record["thumb_" + label + "_url"] = "https://h.example/" + label;
  return record;
}

TEST(SizeChoice, PlansForManualAndAutomaticModes) {
  JobConfig config;
  config.source_size_mode = "auto";
  config.resize_width = 1000;
  config.resize_height = 1000;
  auto all = sized_record({"256", "1024", "2048", "original"});
  auto plan = choose_mapillary_sizes(all, config);
  ASSERT_TRUE(plan);
  // Fitting 4000 x 3000 into 1000 x 1000 scales by the smaller ratio, 0.25, giving 1000 x 750. The
  // 256 size is too small for that, and the sizes that suffice are listed from the smallest up.
  EXPECT_EQ(*plan, (SizePlan{{"1024", "2048", "original"}, std::pair{1000u, 750u}}));

  config.resize_width = 3000;
  config.resize_height = 3000;
  // The source is not enlarged: 1500 x 1000 stays as it is within 3000 x 3000, so 2048 is enough.
  EXPECT_EQ(choose_mapillary_sizes(sized_record({"256", "1024", "2048", "original"}, 1500, 1000), config)->sizes,
            (std::vector<std::string>{"2048", "original"}));

  config.resize_width = 10000;
  config.resize_height = 10000;
  // The target is again held to the source's 4000 x 3000. Without a link for the original no size
  // reaches it, and the plan fails instead of settling for 2048.
  auto missing = choose_mapillary_sizes(sized_record({"256", "1024", "2048"}), config);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Mapillary metadata：影像 5 没有满足 4000 × 3000 输出尺寸的规格链接；可用规格：256、1024、2048");
  // A width of 4000.0 is a floating-point JSON value and is treated like a missing width.
  auto floating = choose_mapillary_sizes(sized_record({"2048"}, 4000.0), config);
  EXPECT_EQ(floating.error().message(), "自动选择 Mapillary 规格需要原始影像宽度");

  config.resize_height = 0;  // no target: the largest label only
  EXPECT_EQ(*choose_mapillary_sizes(sized_record({"256", "1024"}), config), (SizePlan{{"1024"}, std::nullopt}));

  config.source_size_mode = "manual";
  // Manual mode wants exactly the configured size and does not fall back to the sizes that are
  // there.
  config.mapillary.image_size = "original";
  auto manual = choose_mapillary_sizes(sized_record({"256", "2048"}), config);
  ASSERT_FALSE(manual);
  EXPECT_EQ(manual.error().message(), "Mapillary metadata：影像 5 缺少可用的 thumb_original_url；可用规格：256、2048");
  // The id is checked before the sizes, so an empty record is reported for its id.
  auto no_id = choose_mapillary_sizes(json::Value::object(), config);
  EXPECT_EQ(no_id.error().message(), "Mapillary 影像 ID 必须是数字字符串");
}

TEST(SizeChoice, UsableUrlsAndOutputPath) {
  // The links differ in one respect each: plain http is refused, an upper-case https scheme is
  // accepted, and a number is not a link.
  json::Value record = {{"id", "5"}, {"thumb_256_url", "http://h/a"}, {"thumb_1024_url", "HTTPS://H.example/b"},
                        {"thumb_2048_url", 5}, {"thumb_original_url", "https:///nohost"}};
  EXPECT_FALSE(has_usable_thumb_url(record, "256"));
  EXPECT_TRUE(has_usable_thumb_url(record, "1024"));
  EXPECT_FALSE(has_usable_thumb_url(record, "2048"));
  // The link comes back normalised, with scheme and host in lower case.
  EXPECT_EQ(*mapillary_size_url(record, "1024"), "https://h.example/b");

  JobConfig config;
  config.naming_template = "{provider}_{source_id}.jpg";
  config.mapillary.image_subdir = "images/mapillary";
  config.mapillary.image_size = "1024";
  config.resize_width = 800;
  config.resize_height = 600;
  config.jpeg_quality = 85;
  PanoramaMetadata metadata;
  metadata.provider = "mapillary";
  metadata.panoid = "123";
  // The folder name joins size, target and JPEG quality, so images made with different settings do
  // not overwrite each other. The {source_id} in the template is filled from panoid.
  EXPECT_EQ(mapillary_output_path(config, metadata), "images/mapillary/1024-800x600-q85/mapillary_123.jpg");
}

}  // namespace
}  // namespace garvik::core::mapillary
