/*
 * Checks the way from a panorama's base64 depth payload to its grey PNG and JSON sidecar. Grey
 * scaling, file naming, sidecar text and error outcomes are tested as plain functions on values,
 * without touching the disk. The fixture then runs the whole save in a temporary folder: base64()
 * builds payloads from known bytes, item_with() puts them in an item, and save() opens the output
 * folder anew on each call, so a test may delete it in between. The files are then read back from
 * the disk, the PNG through the image decoder.
 */
#include "core/depth_map.h"

#include <gtest/gtest.h>

#include "core/output_folder.h"
#include "core/testing/temp_dir.h"
#include "platform/image/decode.h"

namespace garvik::core {
namespace {

namespace image = platform::image;

// Padded base64: each full group of three bytes becomes four characters, and one or two bytes left
// over are filled up with '='. The single byte 1 gives v = 0x010000, whose top two sextets are 0
// and 16, so the result is "AQ==". No bytes give an empty string.
std::string base64(std::span<const std::uint8_t> bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
  }
  if (i + 1 == bytes.size()) {
    const std::uint32_t v = bytes[i] << 16;
    out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// nullopt stands for metadata that came without a depth map; a string goes in as it is, valid
// base64 or not.
WriteItem item_with(std::optional<std::string> payload) {
  WriteItem item;
  item.metadata.panoid = "AbCdEfGhIjK";
  item.metadata.depth_map_payload = std::move(payload);
  item.panoid = "AbCdEfGhIjK";
  item.save_depth_maps = true;
  return item;
}

TEST(DepthGrayLevels, SpreadsValuesBetweenNearAndFar) {
  const std::vector<std::uint8_t> grid = {0, 1, 128, 255};
  // The greys from 32 to 222 span 190 levels. With 255 as the largest value, 128 lies 127/254, or
  // half, of the way from 1, which gives 32 + 95 = 127.
  EXPECT_EQ(depth_gray_levels(grid), (std::vector<std::uint8_t>{255, 32, 127, 222}));
  // With 1 as the largest value, nearest and largest coincide and there is no span to spread over,
  // hence one fixed grey.
  EXPECT_EQ(depth_gray_levels(std::vector<std::uint8_t>{0, 1, 1, 0}), (std::vector<std::uint8_t>{255, 96, 96, 255}));
  EXPECT_EQ(depth_gray_levels(std::vector<std::uint8_t>{0, 0}), (std::vector<std::uint8_t>{255, 255}));
  // The scale starts at 1, not at the smallest value present.
  EXPECT_EQ(depth_gray_levels(std::vector<std::uint8_t>{2, 3}), (std::vector<std::uint8_t>{127, 222}));
}

TEST(DepthMapFiles, SitBesideTheImageUnderItsStem) {
  auto files = depth_map_files("a/b/AbCdEfGhIjK.jpg", "b/AbCdEfGhIjK.jpg");
  EXPECT_EQ(files.png, "a/b/AbCdEfGhIjK.depthmap.png");
  EXPECT_EQ(files.sidecar, "a/b/AbCdEfGhIjK.depthmap.json");
  EXPECT_EQ(files.relative_png, "b/AbCdEfGhIjK.depthmap.png");
  EXPECT_EQ(depth_map_files("out/x.y.jpg", "x.y.jpg").relative_png, "x.y.depthmap.png");
  // The byte 0xff cannot occur in UTF-8, which makes this stem unusable.
  EXPECT_EQ(depth_map_files("out/\xff.jpg", "\xff.jpg").png, "out/panorama.depthmap.png");
}

TEST(DepthMapSidecar, KeysComeInTheirFixedOrder) {
  const auto item = item_with(std::nullopt);
  EXPECT_EQ(depth_map_sidecar_text(item, "b/AbCdEfGhIjK.jpg", {"saved", "b/AbCdEfGhIjK.depthmap.png", 512, 256, ""},
                                   1700000000123),
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"status\": \"saved\",\n"
            "  \"panoid\": \"AbCdEfGhIjK\",\n"
            "  \"imagePath\": \"b/AbCdEfGhIjK.jpg\",\n"
            "  \"depthMapPath\": \"b/AbCdEfGhIjK.depthmap.png\",\n"
            "  \"depthMapWidth\": 512,\n"
            "  \"depthMapHeight\": 256,\n"
            "  \"generatedAtMillis\": 1700000000123,\n"
            "  \"error\": \"\"\n"
            "}");
  EXPECT_EQ(depth_map_sidecar_text(item, "x.jpg", depth_map_error_outcome(Error("boom")), 5),
            "{\n  \"schemaVersion\": 1,\n  \"status\": \"error\",\n  \"panoid\": \"AbCdEfGhIjK\",\n"
            "  \"imagePath\": \"x.jpg\",\n  \"depthMapPath\": \"\",\n  \"depthMapWidth\": null,\n"
            "  \"depthMapHeight\": null,\n  \"generatedAtMillis\": 5,\n  \"error\": \"boom\"\n}");
}

TEST(DepthMapErrorOutcome, KeepsOnlyTheOutermostMessage) {
  EXPECT_EQ(depth_map_error_outcome(Error("disk full").context("cannot write")),
            (DepthMapOutcome{"error", "", std::nullopt, std::nullopt, "cannot write"}));
}

class SaveDepthMap : public testing::TempDirTest {
 protected:
  // The depth map of the image `file_name`, written through the open output folder as the commit writes it.
  std::expected<DepthMapOutcome, Error> save(const WriteItem& item, const std::string& file_name) {
    auto folder = OutputFolder::open(dir_);
    EXPECT_TRUE(folder);
    auto place = (*folder)->place_of(file_name, true);
    if (!place) return std::unexpected(place.error());
    return save_depth_map(item, place->folder, dir_ / file_name, file_name);
  }
};

TEST_F(SaveDepthMap, WritesTheGreyPngOfTheLastGridBytesAndASidecar) {
  // 100 header bytes, then a grid whose first row counts up and whose rest is 0; largest value 200.
  std::vector<std::uint8_t> payload(100 + depth_grid_bytes, 9);
  std::fill(payload.begin() + 100, payload.end(), 0);
  // x % 201 runs from 0 to 200 and starts again, so column 200 holds the largest value and no byte
  // exceeds it.
  for (std::uint32_t x = 0; x < depth_map_width; ++x) payload[100 + x] = static_cast<std::uint8_t>(x % 201);
  auto outcome = save(item_with(base64(payload)), "a/b/AbCdEfGhIjK.jpg");
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(*outcome, (DepthMapOutcome{"saved", "a/b/AbCdEfGhIjK.depthmap.png", 512, 256, ""}));

  auto png = platform::fs::read_file(dir_ / "a/b/AbCdEfGhIjK.depthmap.png");
  ASSERT_TRUE(png.has_value());
  auto decoded = image::decode(std::span(reinterpret_cast<const std::uint8_t*>(png->data()), png->size()));
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->size(), (image::Size{512, 256}));
  // The decoder gives three bytes a pixel even for a grey PNG, so column x starts at byte x * 3.
  EXPECT_EQ(decoded->row(0)[0], 255);          // 0: no depth
  EXPECT_EQ(decoded->row(0)[1 * 3], 32);       // nearest
  EXPECT_EQ(decoded->row(0)[200 * 3], 222);    // largest
  EXPECT_EQ(decoded->row(255)[511 * 3], 255);  // the header's 9s are not part of the grid

  const std::string sidecar = read("a/b/AbCdEfGhIjK.depthmap.json");
  EXPECT_NE(sidecar.find("\"status\": \"saved\""), std::string::npos);
  EXPECT_NE(sidecar.find("\"imagePath\": \"a/b/AbCdEfGhIjK.jpg\""), std::string::npos);
}

TEST_F(SaveDepthMap, PayloadProblemsBecomeOutcomesWithASidecar) {
  std::string wrapped = base64(std::vector<std::uint8_t>(depth_grid_bytes, 0));
  // Each newline put in shifts the rest by one, hence steps of 77 for lines of 76 characters:
  // positions 76, 153, 230. The last case expects these line breaks to do no harm.
  for (std::size_t i = 76; i < wrapped.size(); i += 77) wrapped.insert(i, "\n");
  // "AAAA!AAA" has a length that is a multiple of four, so only its '!' can be at fault; the short
  // payload lacks a single byte of the 512 * 256 = 131072.
  struct Case {
    std::optional<std::string> payload;
    DepthMapOutcome expected;
  } cases[] = {
      {std::nullopt, {"missing", "", std::nullopt, std::nullopt, "Street View metadata did not include a depth map."}},
      {"AAAA!AAA", {"error", "", std::nullopt, std::nullopt, "Depth map payload is not valid base64."}},
      {base64(std::vector<std::uint8_t>(depth_grid_bytes - 1, 3)),
       {"error", "", std::nullopt, std::nullopt,
        "Depth map payload is too short: 131071 bytes, expected at least 131072."}},
      {wrapped, {"saved", "x.depthmap.png", 512, 256, ""}},
  };
  for (const auto& c : cases) {
    // Without an empty folder, a sidecar left by the case before could pass for this one's: two
    // cases in a row expect the status "error".
    std::filesystem::remove_all(dir_);
    auto outcome = save(item_with(c.payload), "x.jpg");
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, c.expected);
    EXPECT_EQ(std::filesystem::exists(dir_ / "x.depthmap.png"), c.expected.status == "saved");
    EXPECT_NE(read("x.depthmap.json").find("\"status\": \"" + c.expected.status + "\""), std::string::npos);
  }
}

}  // namespace
}  // namespace garvik::core
