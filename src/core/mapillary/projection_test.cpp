// The projection lookup over real folders: which neighbour answers, which ones are passed over, and which stop the
// search with an error.

#include "core/mapillary/projection.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/testing/temp_dir.h"

namespace garvik::core::mapillary {
namespace {

namespace fs = std::filesystem;

// GeoJSON order, longitude before latitude, while the default file name expected below starts with
// the latitude: 52.25000000,13.50000000.
constexpr std::string_view record_123 =
    R"({"id": "123", "geometry": {"type": "Point", "coordinates": [13.5, 52.25]}, "is_pano": false})";
const std::string input_123 = fmt::format("[\n{}\n]\n", record_123);
// Fails as soon as anything reads it.
constexpr std::string_view unreadable_json = "not json";
// The naming template uses the id alone, which keeps expected paths short, such as
// ds/out/mapillary/2048-2048x1024-q95/123.jpg.
constexpr std::string_view dataset_config =
    R"({"provider": "mapillary", "outputDir": "out", "namingTemplate": "{source_id}.jpg",
        "mapillary": {"imageSize": "2048"}})";

struct Case {
  std::string name;
  std::vector<std::pair<std::string, std::string>> files;  // besides the image
  std::string image;
  std::string expected;  // the projection, "<none>", or "error: " and the whole chain ("{dir}" is the folder)
  // False for the case whose image path must not exist.
  bool create_image = true;
};

// Gives each test a temporary folder and turns a lookup there into one comparable string.
class ProjectionLookupTest : public garvik::testing::TempDirTest {
 protected:
  // Writes the neighbours and then the image, since the lookup resolves the image path first and
  // would fail without the file.
  std::string run(const Case& c) {
    for (const auto& [path, contents] : c.files) put(path, contents);
    if (c.create_image) put(c.image, "image bytes");
    auto result = detect_image_projection((dir_ / c.image).string());
    std::string text = !result ? "error: " + result.error().chain(": ") : *result ? **result : "<none>";
    // Errors name resolved paths, so the canonical form of the folder is what has to be replaced,
    // even where the temporary folder is reached through a link.
    std::string root = fs::canonical(dir_).string();
    // The loop ends because the replacement text does not contain the root path it searches for.
    for (std::size_t at; (at = text.find(root)) != std::string::npos;) text.replace(at, root.size(), "{dir}");
    return text;
  }
};

TEST_F(ProjectionLookupTest, NeighboursAnswerOrArePassedOver) {
  // Unreadable JSON in a case proves that the file was not parsed, as reading it would give an
  // error in place of the expected answer. In the duplicate id case the record is 92 characters
  // long, so the second copy ends at column 1 + 92 + 2 + 92 = 187. In the case that ends the
  // search, a manifest further up would answer "panorama", which shows that the dataset's error is
  // not passed over.
  const std::vector<Case> cases = {
      {"manifest row answers before any JSON is read",
       {{"job/download_manifest.csv", "filename,image_type\nother.jpg,perspective\nimg.jpg,panorama\n"},
        {"job/input.json", std::string(unreadable_json)},
        {"job/config.json", std::string(unreadable_json)}},
       "job/img.jpg",
       "panorama"},
      {"manifest two folders up joins its filename to its own folder",
       {{"job/download_manifest.csv", "image_type,filename\nperspective,a/b/img.jpg\n"}},
       "job/a/b/img.jpg",
       "perspective"},
      {"row with an empty or unknown type is passed over",
       {{"job/download_manifest.csv", "filename,image_type\nimg.jpg,\nimg.jpg,fisheye\n"}},
       "job/img.jpg",
       "<none>"},
      {"input.json without config.json is passed over",
       {{"job/input.json", std::string(unreadable_json)}},
       "job/img.jpg",
       "<none>"},
      {"google dataset is passed over and the search goes on upwards",
       {{"top/inner/input.json", std::string(unreadable_json)},
        {"top/inner/config.json", R"({"provider": "google", "outputDir": "."})"},
        {"top/download_manifest.csv", "filename,image_type\ninner/x.jpg,perspective\n"}},
       "top/inner/x.jpg",
       "perspective"},
      {"dataset of defaults finds the 2048 image in the mapillary subfolder",
       {{"ds/config.json", R"({"provider": "mapillary", "outputDir": "out"})"}, {"ds/input.json", input_123}},
       "ds/out/mapillary/2048-2048x1024-q95/52.25000000,13.50000000_0-00_123_d0_z0.jpg",
       "perspective"},
      {"an image stored under size 1024 is found although the config says 2048",
       {{"ds/config.json", std::string(dataset_config)}, {"ds/input.json", input_123}},
       "ds/out/mapillary/1024-2048x1024-q95/123.jpg",
       "perspective"},
      {"panorama record",
       {{"ds/config.json", std::string(dataset_config)},
        {"ds/input.json", R"([{"id": 7, "geometry": {"coordinates": [0, 0]}, "is_pano": true}])"}},
       "ds/out/mapillary/original-2048x1024-q95/7.jpg",
       "panorama"},
      {"a duplicate id after the match still fails",
       {{"ds/config.json", std::string(dataset_config)},
        {"ds/input.json", fmt::format("[{}, {}]", record_123, record_123)}},
       "ds/out/mapillary/2048-2048x1024-q95/123.jpg",
       "error: Mapillary 下载元信息无效：{dir}/ds/input.json: 下载元信息包含重复的影像 ID：123 at line 1 column 187"},
      {"a Mapillary dataset without the image's record ends the search",
       {{"ds/config.json", std::string(dataset_config)},
        {"ds/input.json", input_123},
        {"download_manifest.csv", "filename,image_type\nds/out/other/123.jpg,panorama\n"}},
       "ds/out/other/123.jpg",
       "error: 完整下载元信息中找不到此图片：{dir}/ds/out/other/123.jpg"},
      {"missing output folder of the dataset",
       {{"ds/config.json", R"({"provider": "mapillary", "outputDir": "gone"})"}, {"ds/input.json", "[]"}},
       "ds/img.jpg",
       "error: No such file or directory (os error 2)"},
      {"an image that does not exist fails instead of answering nothing",
       {},
       "job/missing.jpg",
       "error: No such file or directory (os error 2)",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases reuse one folder. A manifest left by an earlier case could otherwise answer for a
    // later one.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    EXPECT_EQ(run(c), c.expected);
  }
}

TEST_F(ProjectionLookupTest, AManifestIsReadRowByRowAndItsFirstBadRowFails) {
  // The matching row comes after a row of the wrong width, which must not be skipped.
  put("job/download_manifest.csv", "filename,image_type\na.jpg,panorama,extra\nimg.jpg,panorama\n");
  // The manifest is already on disk, so the case lists no files and run adds just the image.
  auto bad = run({"", {}, "job/img.jpg", ""});
  EXPECT_TRUE(bad.starts_with("error: ")) << bad;
  // The first data row is called record 1, so the message points to the row with three fields and
  // not to the matching row after it.
  EXPECT_NE(bad.find("record 1"), std::string::npos) << bad;
}

TEST_F(ProjectionLookupTest, SymbolicLinksAreResolvedBeforeComparing) {
  put("job/real/img.jpg", "image bytes");
  put("job/download_manifest.csv", "filename,image_type\nreal/img.jpg,perspective\n");
  // No manifest lies above the image when it is reached as alias/img.jpg. Only the resolved path
  // job/real/img.jpg leads the climb to job/download_manifest.csv, whose row then matches.
  fs::create_directory_symlink(dir_ / "job" / "real", dir_ / "alias");
  auto found = detect_image_projection((dir_ / "alias" / "img.jpg").string());
  ASSERT_TRUE(found) << found.error().chain();
  EXPECT_EQ(*found, "perspective");
}

// The comparison works on the text of the paths alone, so none of these need to exist.
TEST(SamePathComponents, IgnoresOnlyLayout) {
  // The left path splits into "/", "a", "b", ".", "c" and an empty last part. Dropping "." and the
  // empty part leaves the parts of the right path.
  EXPECT_TRUE(same_path_components("/a//b/./c/", "/a/b/c"));
  // A ".." part counts like any other name, because what it leads to depends on links on disk.
  EXPECT_FALSE(same_path_components("/a/b/../c", "/a/c"));
  EXPECT_FALSE(same_path_components("/a/b", "/a/b/c"));
  // The root directory is a component of its own, so a relative path differs from an absolute one
  // at the first step.
  EXPECT_FALSE(same_path_components("a/b", "/a/b"));
}

}  // namespace
}  // namespace garvik::core::mapillary
