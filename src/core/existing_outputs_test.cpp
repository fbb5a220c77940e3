#include "core/existing_outputs.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>

#include "core/manifest_rows.h"
#include "core/testing/hostile_places.h"
#include "core/testing/images.h"
#include "core/testing/manifest_fixture.h"
#include "core/testing/temp_dir.h"
#include "core/naming.h"
#include "platform/fs/file.h"

namespace garvik::core {
namespace {

using ExistingScan = testing::TempDirTest;

// The scan of the folder at `dir`, opened as a job opens it; nothing when there is no folder.
ExistingOutputs scan(const std::filesystem::path& dir, std::string_view naming_template,
                     const std::vector<std::string>* panoids = nullptr) {
  auto folder = OutputFolder::open_existing(dir);
  if (!folder) return {};
  return scan_existing_outputs(**folder, naming_template, panoids);
}

constexpr std::string_view jpeg = "\xFF\xD8\xFF\xE0 not really more";

std::string describe(const ExistingOutputs& found, const std::string& id) {
  auto row = found.find(id);
  if (!row) return "<absent>";
  return row->status + "|" + row->zoom + "|" + row->filename;
}

TEST_F(ExistingScan, FileNamePatterns) {
  put("sub/37.77490000,-122.41940000_2021-05_ABCdef123_-x_d90_z3.jpg", jpeg);
  put("ABCdef1234_z2.JPG", jpeg);
  put("ABCdef5678.jpeg", jpeg);
  put("pano_zoom_z12.jpg", jpeg);
  put("pano_z12b.jpg", jpeg);
  put("EmptyFile01.jpg", "");
  put("NotAJpeg01.jpg", "\x89PNG....");
  put(".garvik/tasks/Hidden0001.jpg", jpeg);
  put("deep/mapillary/Mapillary01.jpg", jpeg);
  put("x/.garvik-worker-cache/Cached0001.jpg", jpeg);
  put("notes.txt", "hello");
  auto found = scan(dir_, default_naming_template);
  EXPECT_EQ(describe(found, "ABCdef123_-x"), "exists|3|sub/37.77490000,-122.41940000_2021-05_ABCdef123_-x_d90_z3.jpg");
  EXPECT_EQ(describe(found, "ABCdef1234"), "exists|2|ABCdef1234_z2.JPG");
  EXPECT_EQ(describe(found, "ABCdef5678"), "exists||ABCdef5678.jpeg");
  EXPECT_EQ(describe(found, "pano_zoom"), "exists|12|pano_zoom_z12.jpg");
  EXPECT_EQ(describe(found, "pano_z12b"), "exists||pano_z12b.jpg");
  EXPECT_EQ(found.size(), 5u);
  const ManifestRow row = found.find("ABCdef1234").value();
  EXPECT_EQ(row.provider, "google");
  EXPECT_EQ(row.source_id, "ABCdef1234");
  EXPECT_EQ(row.stage, "done");
  EXPECT_EQ(row.failure_category, "");
  EXPECT_EQ(row.lat, "");
}

TEST_F(ExistingScan, TemplatePatternIsCaseSensitiveAndNeedsOnePanoid) {
  put("shots/AbCdEfGhIjK-view.jpg", jpeg);
  put("shots/UpperCase01-view.JPG", jpeg);
  auto found = scan(dir_, "shots/{panoid}-{heading}");
  EXPECT_EQ(describe(found, "AbCdEfGhIjK"), "exists||shots/AbCdEfGhIjK-view.jpg");
  // The upper-case extension only fits the bare-name pattern, which reads the whole stem as the id.
  EXPECT_EQ(describe(found, "UpperCase01"), "<absent>");
  EXPECT_EQ(describe(found, "UpperCase01-view"), "exists||shots/UpperCase01-view.JPG");
  auto without_template = scan(dir_, "{panoid}-{panoid}");
  EXPECT_EQ(describe(without_template, "AbCdEfGhIjK"), "<absent>");
  EXPECT_EQ(describe(without_template, "AbCdEfGhIjK-view"), "exists||shots/AbCdEfGhIjK-view.jpg");
}

TEST_F(ExistingScan, ManifestRowsComeFirstAndMustPointInside) {
  put("a.jpg", jpeg);
  put("b.jpg", jpeg);
  put("ManifestA01_z3.jpg", jpeg);  // the same id as a file under another name
  put("c.jpg", jpeg);
  put("m.jpg", jpeg);
  put("zero.jpg", "");
  std::string manifest;
  write_manifest_header(manifest);
  auto row = [&](std::string id, std::string status, std::string file, std::string provider = "google") {
    ManifestRow r = build_source_status_row(provider, id, status, 3, "");
    r.filename = std::move(file);
    write_manifest_row(manifest, r);
  };
  row("ManifestA01", "success", "a.jpg");
  // A file a newer row names for another panorama is no longer this one's, so these name files of their own.
  row("Twice00001", "exists", "c.jpg");
  row("Twice00001", "success", "b.jpg");  // the later row wins
  row("Failed0001", "failed", "a.jpg");
  row("Mapillary1", "success", "m.jpg", "mapillary");
  row("BlankName1", "success", "  ");
  row("Escapes001", "success", "../outside.jpg");
  row("ZeroBytes1", "success", "zero.jpg");
  put("download_manifest.csv", manifest);
  std::filesystem::create_directories(dir_.parent_path());
  auto outside = put("../" + dir_.filename().string() + "-outside.jpg", jpeg);
  std::filesystem::create_symlink(outside, dir_ / "link.jpg");
  row("LinkedOut1", "success", "link.jpg");
  // A link inside the folder is a second name of a file another row holds: no image of its own.
  std::filesystem::create_symlink("a.jpg", dir_ / "LinkedIn01.jpg");
  row("LinkedIn01", "success", "LinkedIn01.jpg");
  std::filesystem::create_directory(dir_ / "real");
  put("real/r.jpg", jpeg);
  std::filesystem::create_directory_symlink("real", dir_ / "via");
  row("ViaLink001", "success", "via/r.jpg");
  put("download_manifest.csv", manifest);

  auto found = scan(dir_, default_naming_template);
  EXPECT_EQ(describe(found, "ManifestA01"), "success|3|a.jpg");
  EXPECT_EQ(describe(found, "Twice00001"), "success|3|b.jpg");
  for (auto id : {"Failed0001", "Mapillary1", "BlankName1", "Escapes001", "ZeroBytes1", "LinkedOut1", "LinkedIn01",
                  "ViaLink001"}) {
    EXPECT_EQ(describe(found, id), "<absent>") << id;
  }
  std::filesystem::remove(outside);
}

// A job's scan keeps its own panoramas only, and finds each as the scan of every panorama does, whoever else the
// folder's history names: a name taken by rows of others before and after, a panorama on many rows, a damaged line.
TEST_F(ExistingScan, AJobsScanFindsItsOwnPanoramasAsTheWholeScanDoes) {
  for (const char* file : {"x.jpg", "y.jpg", "z.jpg", "w.jpg", "Other00001.jpg"}) put(file, jpeg);
  std::string manifest;
  write_manifest_header(manifest);
  auto row = [&](std::string id, std::string file) {
    ManifestRow r = build_source_status_row("google", id, "success", 3, "");
    r.filename = std::move(file);
    write_manifest_row(manifest, r);
  };
  row("JobPano001", "x.jpg");
  row("Other00002", "./x.jpg");
  row("JobPano001", "x.jpg");  // holds x.jpg again: the newest row of the name
  row("JobPano002", "y.jpg");
  row("Other00003", "y.jpg");  // takes y.jpg from the job's panorama
  manifest += "JobPano003,\"open\n";
  row("JobPano003", "z.jpg");
  row("JobPano003", "w.jpg");
  row("Other00004", "w.jpg");
  put("download_manifest.csv", manifest);

  const auto whole = scan(dir_, default_naming_template);
  const std::vector<std::string> job = {"JobPano001", "JobPano002", "JobPano003", "Other00001", "NotThere01"};
  const auto own = scan(dir_, default_naming_template, &job);
  for (const auto& id : job) EXPECT_EQ(describe(own, id), describe(whole, id)) << id;
  EXPECT_EQ(describe(own, "JobPano001"), "success|3|x.jpg");
  EXPECT_EQ(describe(own, "JobPano002"), "<absent>");
  EXPECT_EQ(describe(own, "JobPano003"), "success|3|z.jpg");
  EXPECT_EQ(describe(own, "Other00001"), "exists||Other00001.jpg");  // found by its file name alone
  EXPECT_EQ(own.size(), 3u);
}

// A row is held as its record's place in the manifest and read again when asked for: it reads as the scan read it,
// whatever the manifest's spelling, and a record changed behind the job's back gives no row rather than another's.
TEST_F(ExistingScan, ARowIsReadAgainFromItsPlaceInTheManifest) {
  for (const char* file : {"a, \"b\".jpg", "plain.jpg", "later.jpg"}) put(file, jpeg);
  // A byte order mark, CRLF line ends, columns in an order of their own and no provider column.
  put("download_manifest.csv",
      "\xEF\xBB\xBFzoom,filename,status,panoid,lat\r\n"
      "2,\"a, \"\"b\"\".jpg\",success,Quoted0001,1.5\r\n"
      "\r\n"
      "3,plain.jpg,exists,Plain00001,\r\n"
      "4,later.jpg,success,Later00001,-2\r\n");
  const std::vector<std::string> job = {"Quoted0001", "Plain00001", "Later00001"};
  auto found = scan(dir_, default_naming_template, &job);
  EXPECT_EQ(describe(found, "Quoted0001"), "success|2|a, \"b\".jpg");
  EXPECT_EQ(found.find("Quoted0001")->lat, "1.5");
  EXPECT_EQ(found.find("Quoted0001")->provider, "google");
  EXPECT_EQ(describe(found, "Plain00001"), "exists|3|plain.jpg");
  EXPECT_EQ(found.take("Plain00001")->zoom, "3");
  EXPECT_EQ(describe(found, "Plain00001"), "<absent>");  // given out once

  // Replaced by a new file, as a job replaces it: the scan's own file is still the one read.
  const std::string manifest = read("download_manifest.csv");
  ASSERT_TRUE(platform::fs::write_file_atomic(dir_ / "download_manifest.csv", "panoid\n"));
  EXPECT_EQ(describe(found, "Quoted0001"), "success|2|a, \"b\".jpg");
  // Rewritten in place, every byte where it was: a record that now holds another panorama, or is no longer a present
  // row, is no row at all.
  put("download_manifest.csv", manifest);
  found = scan(dir_, default_naming_template, &job);
  std::string changed = manifest;
  changed.replace(changed.find("Quoted0001"), 10, "Quoted0002");
  changed.replace(changed.find("later.jpg,success"), 17, "later.jpg,failed ");
  {
    std::FILE* file = std::fopen((dir_ / "download_manifest.csv").c_str(), "r+");
    ASSERT_NE(file, nullptr);
    std::fwrite(changed.data(), 1, changed.size(), file);
    std::fclose(file);
  }
  EXPECT_EQ(describe(found, "Quoted0001"), "<absent>");
  EXPECT_EQ(describe(found, "Later00001"), "<absent>");
  EXPECT_EQ(describe(found, "Plain00001"), "exists|3|plain.jpg");
}

// Found once, kept: two valid ids with one hash in the library's string hash, whose seed is fixed. The first's
// stale row names a file the second's newer row holds: the file is not the first's, in a job of either or of both.
TEST_F(ExistingScan, IdsThatMeetInAHashAreTwoPanoramas) {
  const std::string first = "TintPairAAAAAAAAZZZZZZZZxxxxColl", second = "TintqAr-q6VlS53TcQhblJ00xxxxColl";
  put("old.jpg", jpeg);
  std::string manifest;
  write_manifest_header(manifest);
  for (const std::string& id : {first, second}) {
    ManifestRow row = build_source_status_row("google", id, "success", 3, "");
    row.filename = "old.jpg";
    write_manifest_row(manifest, row);
  }
  put("download_manifest.csv", manifest);
  const std::vector<std::string> jobs[] = {{first}, {second}, {first, second}};
  for (const auto& job : jobs) {
    const auto found = scan(dir_, default_naming_template, &job);
    EXPECT_EQ(describe(found, first), "<absent>") << job.size();
    if (job.size() > 1 || job[0] == second) {
      EXPECT_EQ(describe(found, second), "success|3|old.jpg");
    }
  }
  EXPECT_EQ(describe(scan(dir_, default_naming_template), first), "<absent>");
}

// A path of a case's byteFiles as its bytes: each \xNN the byte NN, every other character its UTF-8.
std::string bytes_of(std::string_view escaped) {
  std::string bytes;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '\\') {
      bytes += escaped[i];
      continue;
    }
    const std::string_view byte = escaped.substr(i + 1, 3);
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    if (byte.size() != 3 || byte[0] != 'x' || !hex(byte[1]) || !hex(byte[2])) {
      ADD_FAILURE() << "a stray '\\' in " << escaped;
      return bytes;
    }
    bytes += static_cast<char>(std::stoi(std::string(byte.substr(1)), nullptr, 16));
    i += 3;
  }
  return bytes;
}

// The controller finds present, before a worker gets a task, what this scan finds: both suites play the cases of
// tests/fixtures/existing-outputs.json, each id's row as a job records it.
TEST_F(ExistingScan, EveryCaseOfTheSharedTableIsFoundAsItSays) {
  const auto fixture = testing::load_fixture("existing-outputs.json");
  ASSERT_FALSE(fixture.at("cases").empty());
  const std::map<std::string, std::string> contents = {
      {"jpeg", "\xFF\xD8\xFF\xE0 jpeg"}, {"png", "\x89PNG\r\n\x1A\n"}, {"empty", ""}, {"text", "hello"}};
  std::size_t n = 0;
  for (const auto& test : fixture.at("cases")) {
    SCOPED_TRACE(test.at("name").get<std::string>());
    const std::filesystem::path root = dir_ / std::to_string(n++);
    const std::filesystem::path out = root / "out";
    std::filesystem::create_directories(out);
    const auto put = [&](const std::filesystem::path& file, const std::string& kind) {
      std::filesystem::create_directories(file.parent_path());
      ASSERT_TRUE(platform::fs::write_file(file, contents.at(kind)));
    };
    const auto files = test.value("files", nlohmann::json::object());
    const auto byte_files = test.value("byteFiles", nlohmann::json::object());
    const auto outside = test.value("outside", nlohmann::json::object());
    const auto links = test.value("links", nlohmann::json::object());
    for (const auto& [name, kind] : files.items()) put(out / name, kind);
    // On Linux a path is its bytes: one that is not UTF-8 is made as it is.
    for (const auto& [name, kind] : byte_files.items()) put(out / bytes_of(name), kind);
    for (const auto& [name, kind] : outside.items()) put(root / name, kind);
    for (const auto& [name, target] : links.items()) std::filesystem::create_symlink(target.get<std::string>(), out / name);
    // An escaped case spells its manifest and lines as byteFiles paths are: rows whose bytes are not UTF-8.
    const bool escaped = test.value("escaped", false);
    const auto spelled = [&](const nlohmann::json& text) {
      return escaped ? bytes_of(text.get<std::string>()) : text.get<std::string>();
    };
    if (test.contains("manifest")) {
      ASSERT_TRUE(platform::fs::write_file(out / "download_manifest.csv", spelled(test.at("manifest"))));
    }
    const auto ids = test.at("ids").get<std::vector<std::string>>();
    auto found = scan(out, test.at("template").get<std::string>(), &ids);
    for (const auto& id : ids) {
      std::string line = "<absent>";
      if (auto row = found.take(id)) {
        // As a job records it (download_job.cpp).
        row->status = "exists";
        row->stage = "done";
        line.clear();
        write_manifest_row(line, *row);
        if (line.ends_with('\n')) line.pop_back();
      }
      const auto& present = test.at("present");
      EXPECT_EQ(line, present.contains(id) ? spelled(present.at(id)) : "<absent>") << id;
    }
  }
}

TEST_F(ExistingScan, MissingOrReservedOutputDirectory) {
  EXPECT_TRUE(scan(dir_ / "nope", default_naming_template).empty());
  put("mapillary/AbCdEfGhIjK.jpg", jpeg);
  EXPECT_TRUE(scan(dir_ / "mapillary", default_naming_template).empty());
}

TEST(ZoomFromFileName, DigitsAfterTheLastMarker) {
  EXPECT_EQ(zoom_from_file_name("a_z1_b_z12.jpg"), "12");
  EXPECT_EQ(zoom_from_file_name("pano_z12b.jpg"), "");
  EXPECT_EQ(zoom_from_file_name("pano_z.jpg"), "");
  EXPECT_EQ(zoom_from_file_name("pano_z5"), "5");
  EXPECT_EQ(zoom_from_file_name("pano.jpg"), "");
}

}  // namespace
}  // namespace garvik::core

namespace garvik::core {
namespace {


PanoramaMetadata street(std::uint32_t width, std::uint32_t height) {
  PanoramaMetadata m;
  m.panoid = "AbCdEfGhIjK";
  m.zoom = 2;
  m.lat = 1.5;
  m.lon = 2.5;
  m.year = 2020;
  m.month = 3;
  m.heading = 90;
  m.width = width;
  m.height = height;
  return m;
}

JobConfig plain_config() {
  JobConfig config;
  config.naming_template = "pano/{panoid}_z{zoom}.jpg";
  config.resize_width.reset();
  config.resize_height.reset();
  return config;
}

std::string outcome(const std::expected<std::optional<ManifestRow>, Error>& r);

class ExistingPanorama : public testing::TempDirTest {
 protected:
  std::expected<std::optional<ManifestRow>, Error> check(const JobConfig& config, const PanoramaMetadata& metadata) {
    return check_existing_panorama(config, *OutputFolder::open_existing(dir_).value(), metadata);
  }
};

std::string outcome(const std::expected<std::optional<ManifestRow>, Error>& r) {
  if (!r) return "error: " + r.error().message();
  if (!*r) return "absent";
  const ManifestRow& row = **r;
  return row.status + " " + row.filename + " " + row.width + "x" + row.height + " z" + row.zoom + " " +
         row.depth_map_status + " [" + row.depth_map_path + "] " + row.depth_map_width + " " + row.depth_map_error;
}

TEST_F(ExistingPanorama, PresenceSizeAndDepthMap) {
  JobConfig config = plain_config();
  EXPECT_EQ(outcome(check(config, street(64, 32))), "absent");
  put("pano/AbCdEfGhIjK_z2.jpg", testing::jpeg_of(testing::test_image(32, 16)));
  EXPECT_EQ(outcome(check(config, street(64, 32))),
            "exists pano/AbCdEfGhIjK_z2.jpg 32x16 z2 disabled []  ");
  config.source_size_mode = "auto";
  EXPECT_EQ(outcome(check(config, street(64, 32))), "absent");
  EXPECT_EQ(outcome(check(config, street(32, 16))),
            "exists pano/AbCdEfGhIjK_z2.jpg 32x16 z2 disabled []  ");
  config.resize_width = 32;
  config.resize_height = 16;
  EXPECT_EQ(outcome(check(config, street(64, 32))).substr(0, 6), "exists");
  config.overwrite = true;
  EXPECT_EQ(outcome(check(config, street(64, 32))), "absent");

  config = plain_config();
  config.save_depth_maps = true;
  EXPECT_EQ(outcome(check(config, street(64, 32))),
            "exists pano/AbCdEfGhIjK_z2.jpg 32x16 z2 missing [pano/AbCdEfGhIjK_z2.depthmap.png]  "
            "Depth map file is not present for this existing panorama.");
  put("pano/AbCdEfGhIjK_z2.depthmap.png", "not a png");
  EXPECT_TRUE(outcome(check(config, street(64, 32)))
                  .starts_with("exists pano/AbCdEfGhIjK_z2.jpg 32x16 z2 error [pano/AbCdEfGhIjK_z2.depthmap.png]  "));
  put("pano/AbCdEfGhIjK_z2.depthmap.png", testing::png_of(testing::test_image(8, 4)));
  EXPECT_EQ(outcome(check(config, street(64, 32))),
            "exists pano/AbCdEfGhIjK_z2.jpg 32x16 z2 saved [pano/AbCdEfGhIjK_z2.depthmap.png] 8 ");
}

// Only a regular file reached with no link on the way is an image present; anything else at an image's name is
// downloaded again (the commit replaces it, or tells why it cannot). At a depth map's name, nothing is "missing" and
// anything but a regular file is told in the row. Each case ends at once: nothing is waited on or read whole.
TEST_F(ExistingPanorama, HostileKindsAtTheImageAndTheDepthMapName) {
  JobConfig config = plain_config();
  config.save_depth_maps = true;
  const std::string image = "pano/AbCdEfGhIjK_z2.jpg";
  const std::string depth = "pano/AbCdEfGhIjK_z2.depthmap.png";
  const auto outside_jpeg = put("../" + dir_.filename().string() + "-outside/o.jpg",
                                testing::jpeg_of(testing::test_image(32, 16)));
  const auto outside_png = put("../" + dir_.filename().string() + "-outside/o.png",
                               testing::png_of(testing::test_image(8, 4)));
  const std::string refusal = (dir_ / depth).string() +
                              " is not a regular file; Garvik keeps this folder's depth maps there: move it away, or "
                              "choose another output folder";
  const std::string sound_image = "exists " + image + " 32x16 z2 ";
  for (const auto& kind : testing::hostile_kinds()) {
    SCOPED_TRACE(kind.name);
    std::filesystem::remove_all(dir_ / "pano");
    std::filesystem::create_directories(dir_ / "pano");
    kind.make(dir_ / image, outside_jpeg);
    for (const char* mode : {"manual", "auto"}) {
      config.source_size_mode = mode;
      EXPECT_EQ(outcome(check(config, street(32, 16))), "absent") << mode;
    }

    std::filesystem::remove_all(dir_ / "pano");
    put(image, testing::jpeg_of(testing::test_image(32, 16)));
    kind.make(dir_ / depth, outside_png);
    const std::string told = kind.name == "a large sparse file"
                                 ? (dir_ / depth).string() + " is larger than a depth map can be (2097152 B at most)"
                                 : refusal;
    EXPECT_EQ(outcome(check(config, street(32, 16))), sound_image + "error [" + depth + "]  " + told);
  }
  std::filesystem::remove_all(outside_jpeg.parent_path());
}

// The controller keeps an upload's file from before by the test this check makes: both suites play the files of
// tests/fixtures/existing-outputs.json's atName at the name the template renders.
TEST_F(ExistingPanorama, EveryFileAtTheNameOfTheSharedTable) {
  const auto at_name = testing::load_fixture("existing-outputs.json").at("atName");
  const auto& given = at_name.at("metadata");
  PanoramaMetadata metadata = street(given.at("width").get<std::uint32_t>(), given.at("height").get<std::uint32_t>());
  metadata.panoid = given.at("panoid").get<std::string>();
  metadata.lat = given.at("lat").get<double>();
  metadata.lon = given.at("lon").get<double>();
  metadata.year = given.at("year").get<std::int32_t>();
  metadata.month = given.at("month").get<std::int32_t>();
  metadata.zoom = given.at("zoom").get<std::uint8_t>();
  JobConfig config = plain_config();
  config.naming_template = at_name.at("template").get<std::string>();
  const auto name = at_name.at("name").get<std::string>();
  ASSERT_EQ(render_file_name(config.naming_template, metadata, *metadata.zoom), name);
  ASSERT_FALSE(at_name.at("files").empty());
  for (const auto& file : at_name.at("files")) {
    SCOPED_TRACE(file.at("what").get<std::string>());
    config.source_size_mode = file.value("sizeMode", "manual");
    put(name, testing::from_hex(file.at("hex").get<std::string>()));
    const auto& kept = file.at("kept");
    const std::string expected = kept.is_null() ? "absent" : "exists " + name + " " + kept.get<std::string>();
    EXPECT_EQ(outcome(check(config, metadata)).substr(0, expected.size()), expected);
  }
}

// C.jpg -> A.jpg: two names of one file, and C has none of its own, in either size mode; nor does a name reached
// through a linked sub-folder, nor a link in the folder the scan walks.
TEST_F(ExistingPanorama, LinkInsideTheFolderIsNoImage) {
  JobConfig config = plain_config();
  config.naming_template = "{panoid}.jpg";
  put("AbCdEfGhIjA.jpg", testing::jpeg_of(testing::test_image(32, 16)));
  std::filesystem::create_symlink("AbCdEfGhIjA.jpg", dir_ / "AbCdEfGhIjK.jpg");
  for (const char* mode : {"manual", "auto"}) {
    config.source_size_mode = mode;
    EXPECT_EQ(outcome(check(config, street(32, 16))), "absent") << mode;
  }
  auto found = scan(dir_, config.naming_template);
  EXPECT_TRUE(found.contains("AbCdEfGhIjA"));
  EXPECT_FALSE(found.contains("AbCdEfGhIjK"));

  config.naming_template = "sub/{panoid}.jpg";
  put("real/AbCdEfGhIjK.jpg", testing::jpeg_of(testing::test_image(32, 16)));
  std::filesystem::create_directory_symlink("real", dir_ / "sub");
  EXPECT_EQ(outcome(check(config, street(32, 16))), "absent");
}

}  // namespace
}  // namespace garvik::core
