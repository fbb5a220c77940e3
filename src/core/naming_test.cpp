/*
 * Pins the exact output of the template renderer, the unknown-token scan and the job input hash.
 * The renderer runs a table of templates against one fixed panorama. The hash test alters copies
 * of the default config, so that each comparison shows whether the altered settings count. One
 * expected hash is a literal, so a change in how it is computed shows up here.
 */
#include "core/naming.h"

#include <gtest/gtest.h>

#include "core/input_hash.h"
#include "core/job_config.h"

namespace garvik::core {
namespace {

// lon has a ninth decimal that rounds away, giving "-74.00000000"; provider is left as it is by
// default, which the table expects to render as "google".
PanoramaMetadata sample() {
  PanoramaMetadata m;
  m.panoid = "AbCdEfGhIjK";
  m.lat = 40.1;
  m.lon = -74.000000004;
  m.year = 2019;
  m.month = 7;
  m.heading = 275;
  return m;
}

TEST(RenderFileName, TokensExtensionsAndCleaning) {
  struct Case {
    std::string_view name_template, rendered;
  } cases[] = {
      {default_naming_template, "40.10000000,-74.00000000_2019-07_AbCdEfGhIjK_d275_z3.jpg"},
      {"   ", "40.10000000,-74.00000000_2019-07_AbCdEfGhIjK_d275_z3.jpg"},
      {"{panoid}.JPEG", "AbCdEfGhIjK.JPEG"},
      {"{panoid}", "AbCdEfGhIjK.jpg"},
      {"{panoid}.png", "AbCdEfGhIjK.png.jpg"},
      {"{provider}/{year}/{panoid}", "google/2019/AbCdEfGhIjK.jpg"},
      {"../../{panoid}", "_/_/AbCdEfGhIjK.jpg"},
      {"/abs\\dir//x:{panoid}", "abs/dir/x_AbCdEfGhIjK.jpg"},
      {"{panoid}.jpg ", "AbCdEfGhIjK.jpg .jpg"},
      {"{foo}_{panoid}.jpg", "{foo}_AbCdEfGhIjK.jpg"},
      {"{ lat }{source_id}", "{ lat }AbCdEfGhIjK.jpg"},
      {"a...b/..../c.d/./{panoid}", "a_.b/__/c.d/AbCdEfGhIjK.jpg"},
      {"<{month}>|\"*?", "_07_____.jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_file_name(c.name_template, sample(), 3), c.rendered) << c.name_template;
}

TEST(TemplateTokens, UnknownNamesInOrderWithRepeats) {
  EXPECT_EQ(template_tokens("{foo}_{panoid}.jpg"), std::vector<std::string>{"foo"});
  EXPECT_EQ(template_tokens("{foo}{foo}{lat}"), (std::vector<std::string>{"foo", "foo"}));
  EXPECT_EQ(template_tokens("{{lat}"), std::vector<std::string>{"{lat"});
  EXPECT_EQ(template_tokens("{}{zoom}{ lat }{unclosed"), std::vector<std::string>{" lat "});
  EXPECT_TRUE(template_tokens(default_naming_template).empty());
}

TEST(InputHash, WorkedExampleAndWhatChangesIt) {
  JobConfig config = default_job_config();
  std::vector<std::string> ids{"AbCdEfGhIjK"};
  EXPECT_EQ(input_hash(config, ids), "garvik-fnv64-42563972925d53b2");

  // Where the output goes and how the work is run must leave the hash as it is.
  JobConfig same = config;
  same.output_dir = "/elsewhere";
  same.workers = 3;
  same.overwrite = true;
  same.proxy_url = "http://127.0.0.1:1";
  EXPECT_EQ(input_hash(same, ids), input_hash(config, ids));

  JobConfig automatic = config;
  automatic.source_size_mode = "auto";
  EXPECT_NE(input_hash(automatic, ids), input_hash(config, ids));
  // The same ids in another order are another input.
  EXPECT_NE(input_hash(config, {"A1bCdEfGhIj", "B2bCdEfGhIj"}), input_hash(config, {"B2bCdEfGhIj", "A1bCdEfGhIj"}));

  JobConfig area = config;
  area.provider = "mapillary";
  area.mapillary.bbox = Bbox{116, 39.5, 116.5, 40};
  // With a Mapillary bounding box the ids drop out of the hash, while the box itself still counts.
  EXPECT_EQ(input_hash(area, {"1"}), input_hash(area, {"2", "3"}));
  JobConfig other_area = area;
  other_area.mapillary.bbox = Bbox{116, 39.5, 116.5, 40.25};
  EXPECT_NE(input_hash(other_area, {}), input_hash(area, {}));
  // The 13 characters of "garvik-fnv64-" and 16 hex digits, even with no ids.
  EXPECT_EQ(input_hash(config, {}).size(), 29u);
}

}  // namespace
}  // namespace garvik::core
