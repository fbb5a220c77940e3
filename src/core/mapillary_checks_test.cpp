/*
 * Pins down where the access token comes from and which message each invalid setting produces. The
 * environment is passed in as a fixed map, so the variables of the machine running the tests have
 * no effect. The second test is a table: each row changes a valid configuration, and the expected
 * text shows which check stopped it.
 */
#include "core/mapillary_checks.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

namespace garvik::core {
namespace {

using platform::process::FixedEnvironment;

TEST(MapillaryToken, OptionsThenEnvironment) {
  MapillaryOptions options;
  FixedEnvironment empty_env;
  FixedEnvironment env({{"MAPILLARY_ACCESS_TOKEN", "  MLY|env  "}});
  options.access_token = "  MLY|typed \n";
  EXPECT_EQ(*mapillary_access_token(options, env), "MLY|typed");
  // A typed token of white space alone counts as missing. The environment's value is then returned
  // with its blanks, unlike the typed one above.
  options.access_token = " \t ";
  EXPECT_EQ(*mapillary_access_token(options, env), "  MLY|env  ");
  EXPECT_EQ(mapillary_access_token(options, empty_env).error().message(),
            "请输入 Mapillary Token，或设置 MAPILLARY_ACCESS_TOKEN");
  EXPECT_FALSE(mapillary_access_token(options, FixedEnvironment({{"MAPILLARY_ACCESS_TOKEN", ""}})));
  // The byte 0xFF cannot occur in UTF-8, so this variable is treated as if it were not set.
  EXPECT_FALSE(mapillary_access_token(options, FixedEnvironment({{"MAPILLARY_ACCESS_TOKEN", "\xff"}})));
}

TEST(MapillaryChecks, OrderedChecksAndTheirTexts) {
  FixedEnvironment no_token;
  FixedEnvironment token({{"MAPILLARY_ACCESS_TOKEN", "t"}});
  // The saved metadata file makes this configuration pass without a token, and the path need not
  // exist because the checks do not open it.
  auto base = [] {
    JobConfig c;
    c.provider = "mapillary";
    c.mapillary.metadata_file = "/data/meta.json";
    return c;
  };
  // Rows about later checks supply a token, since its absence would otherwise be reported first
  // when a box is set. The row with both depth maps and a bad subdir breaks two rules on purpose,
  // to fix which one is reported.
  struct Case {
    std::string name;
    std::function<void(JobConfig&)> change;
    bool with_token;
    std::string result;
  } cases[] = {
      {"saved metadata needs no token", [](JobConfig&) {}, false, "ok"},
      {"empty metadataDir counts as saved", [](JobConfig& c) { c.mapillary.metadata_file.reset(); c.mapillary.metadata_dir = ""; }, false, "ok"},
      {"nothing saved needs a token", [](JobConfig& c) { c.mapillary.metadata_file.reset(); }, false,
       "请输入 Mapillary Token，或设置 MAPILLARY_ACCESS_TOKEN"},
      {"bbox needs a token", [](JobConfig& c) { c.mapillary.bbox = Bbox{1, 2, 3, 4}; }, false,
       "请输入 Mapillary Token，或设置 MAPILLARY_ACCESS_TOKEN"},
      {"mode case", [](JobConfig& c) { c.source_size_mode = "AUTO"; }, true, "来源尺寸选择方式必须为 manual 或 auto"},
      {"size untrimmed", [](JobConfig& c) { c.mapillary.image_size = " 2048"; }, true,
       "Mapillary 影像规格必须为 256、1024、2048 或 original"},
      {"widest bbox", [](JobConfig& c) { c.mapillary.bbox = Bbox{-180, -85, 180, 85}; }, true, "ok"},
      {"west equals east", [](JobConfig& c) { c.mapillary.bbox = Bbox{10, 1, 10, 2}; }, true,
       "bbox 必须满足 west < east、south < north，纬度范围为 -85 至 85"},
      {"north 85.5", [](JobConfig& c) { c.mapillary.bbox = Bbox{1, 2, 3, 85.5}; }, true,
       "bbox 必须满足 west < east、south < north，纬度范围为 -85 至 85"},
      {"NaN", [](JobConfig& c) { c.mapillary.bbox = Bbox{std::nan(""), 2, 3, 4}; }, true,
       "bbox 必须满足 west < east、south < north，纬度范围为 -85 至 85"},
      {"bbox and blank inline ids", [](JobConfig& c) { c.mapillary.bbox = Bbox{1, 2, 3, 4}; c.inline_panoids = " \n "; }, true, "ok"},
      {"bbox and an empty input path", [](JobConfig& c) { c.mapillary.bbox = Bbox{1, 2, 3, 4}; c.input_paths = {""}; }, true,
       "请选择区域获取或影像 ID 输入中的一种方式"},
      {"depth maps before subdir", [](JobConfig& c) { c.save_depth_maps = true; c.mapillary.image_subdir = "x"; }, true,
       "Mapillary 下载不支持 Google depth map 设置"},
      {"subdir", [](JobConfig& c) { c.mapillary.image_subdir = "images/Mapillary"; }, true,
       "Mapillary 图片目录必须为 mapillary 或 images/mapillary"},
  };
  for (const auto& c : cases) {
    // A fresh configuration for every row keeps one row's change from leaking into the next.
    JobConfig config = base();
    c.change(config);
    auto r = validate_mapillary_options(config, c.with_token ? token : no_token);
    EXPECT_EQ(r ? "ok" : r.error().message(), c.result) << c.name;
  }
}

}  // namespace
}  // namespace garvik::core
