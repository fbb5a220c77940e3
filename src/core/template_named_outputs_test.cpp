/*
 * Lays out small files in a temporary folder and checks which panorama ids count as already
 * present there. A helper opens the folder, runs the lookup and sorts the ids, so that results
 * compare with plain lists. The first test keeps one template and varies what stands at the
 * rendered names; the second keeps the content a valid image start and varies the template, size
 * mode and zoom.
 */
#include "core/template_named_outputs.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "core/manifest_rows.h"
#include "core/testing/temp_dir.h"

namespace garvik::core {
namespace {

using TemplateNamed = testing::TempDirTest;

using namespace std::string_literals;

// Only the leading bytes are read, so a signature followed by plain text passes for an image.
const std::string jpeg = "\xFF\xD8\xFF\xE0 rest of a picture";
const std::string png = "\x89PNG\r\n\x1A\n rest of a picture";
// The s suffix keeps the zero bytes. Built from a plain literal, the string would end after five
// bytes, short of the twelve the WebP check needs.
const std::string webp = "RIFF\x10\0\0\0WEBPVP8 rest"s;

std::vector<std::string> sorted(const std::unordered_set<std::string>& ids) {
  std::vector<std::string> out(ids.begin(), ids.end());
  std::ranges::sort(out);
  return out;
}

std::vector<std::string> kept_in(const std::filesystem::path& dir, const JobConfig& config,
                                 const std::vector<std::string>& ids) {
  auto folder = OutputFolder::open_existing(dir);
  // The error is read only when the check fails, because the streamed part is not evaluated
  // otherwise.
  EXPECT_TRUE(folder) << folder.error().message();
  return folder ? sorted(template_named_outputs(**folder, config, ids)) : std::vector<std::string>{};
}

// What stands at a panorama's name, as the controller judges a file from before: only an image at the very name a
// worker renders, which no other panorama's row holds, is kept.
TEST_F(TemplateNamed, OnlyAnImageAtTheNameAWorkerRendersIsKept) {
  put("Pano0000001_z3.jpg", jpeg);
  put("earlier/Pano0000002.jpg", jpeg);  // another template's file of the panorama
  put("earlier/Pano0000002_z3.jpg", jpeg);  // the template's file name, in another folder
  put("Pano0000003_z2.jpg", jpeg);  // another zoom than the job's
  // A PNG under a .jpg name is kept: the bytes decide, not the extension.
  put("Pano0000004_z3.jpg", png);
  put("Pano0000005_z3.jpg", "");
  // The link's target is a real image, so only the link itself can rule this name out.
  std::filesystem::create_symlink(put("elsewhere.jpg", jpeg), dir_ / "Pano0000006_z3.jpg");
  put("Pano0000007_z3.jpg", "a page of text");
  put("Pano0000008_z3.jpg", jpeg);  // recorded for another panorama
  put("Pano0000009_z3.jpg", jpeg);  // recorded for its own
  put("Pano0000010_z3.jpg", webp);
  // Its name fits the template, but the id is not among those asked for.
  put("NotInJob001_z3.jpg", jpeg);
  // A folder can carry a rendered name too, and it must not count as a file.
  std::filesystem::create_directories(dir_ / "Pano0000011_z3.jpg");
  std::string manifest;
  write_manifest_header(manifest);
  // The second row gives panorama 8's file name to panorama 99, which is enough to refuse it
  // although 99 is not in the job. Panorama 8's own row names another file and does not help.
  for (const auto& [id, file] : {std::pair{"Pano0000008", "x.jpg"}, {"Pano0000099", "Pano0000008_z3.jpg"},
                                 {"Pano0000009", "Pano0000009_z3.jpg"}}) {
    ManifestRow row = build_source_status_row("google", id, "success", 3, "");
    row.filename = file;
    write_manifest_row(manifest, row);
  }
  put("download_manifest.csv", manifest);

  JobConfig config;
  config.naming_template = "{panoid}_z{zoom}.jpg";
  std::vector<std::string> ids;
  for (int i = 1; i <= 11; ++i) ids.push_back(fmt::format("Pano{:07}", i));
  // Panoramas 1, 4 and 10 have no manifest row and are kept on their content alone; 9 is kept
  // because its row names the same id.
  EXPECT_EQ(kept_in(dir_, config, ids), (std::vector<std::string>{"Pano0000001", "Pano0000004", "Pano0000009",
                                                                  "Pano0000010"}));
  config.overwrite = true;
  EXPECT_TRUE(kept_in(dir_, config, ids).empty());
}

// Each token in the form its value takes: a name that no panorama's metadata could render is no panorama's.
TEST_F(TemplateNamed, EachTokenInTheFormItRendersTo) {
  // Manual size mode and zoom 3 apply unless a case sets its own. A token used twice must agree in
  // both places, so 2019/PanoB/PanoC.jpg belongs to neither id. Zoom 0 is raised to 1, so the _z1
  // file is kept and the _z0 one is not.
  const struct Case {
    std::string name, name_template, size_mode = "manual";
    std::uint8_t zoom = 3;
    std::vector<std::string> files, kept;
  } cases[] = {
      {.name = "default template", .name_template = "",
       .files = {"1.50000000,-2.25000000_2020-05_PanoA_d90_z3.jpg", "1.5,-2.25_2020-05_PanoB_d90_z3.jpg",
                 "1.50000000,-2.25000000_2020-05_PanoC_d90_z3.jpeg"},
       .kept = {"PanoA"}},
      {.name = "the id twice, once as source_id", .name_template = "{year}/{panoid}/{source_id}.jpg",
       .files = {"2019/PanoA/PanoA.jpg", "2019/PanoB/PanoC.jpg", "PanoC/PanoC.jpg"}, .kept = {"PanoA"}},
      {.name = "no id in the template", .name_template = "{lat}_{lon}.jpg", .files = {"1.00000000_2.00000000.jpg"},
       .kept = {}},
      {.name = "a worker's zoom is 1 to 5", .name_template = "{panoid}_z{zoom}", .zoom = 0,
       .files = {"PanoA_z1.jpg", "PanoB_z0.jpg"}, .kept = {"PanoA"}},
      {.name = "zoom chosen per panorama", .name_template = "{panoid}_z{zoom}.jpg", .size_mode = "auto",
       .files = {"PanoA_z4.jpg", "PanoB_zz.jpg"}, .kept = {"PanoA"}},
      {.name = "provider and a token the renderer keeps", .name_template = "{provider}/{foo}_{panoid}.jpg",
       .files = {"google/{foo}_PanoA.jpg", "google/x_PanoB.jpg", "mapillary/{foo}_PanoC.jpg"}, .kept = {"PanoA"}},
      {.name = "a normalised template", .name_template = "./a//{panoid}.jpg", .files = {"a/PanoA.jpg", "PanoB.jpg"},
       .kept = {"PanoA"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Files from the case before would otherwise still match, as the cases share the same ids.
    std::filesystem::remove_all(dir_);
    for (const auto& file : c.files) put(file, jpeg);
    JobConfig config;
    config.naming_template = c.name_template;
    config.source_size_mode = c.size_mode;
    config.zoom = c.zoom;
    // All three ids are asked for each time, so one missing from the result was turned down for
    // its file name.
    EXPECT_EQ(kept_in(dir_, config, {"PanoA", "PanoB", "PanoC"}), c.kept);
  }
}

}  // namespace
}  // namespace garvik::core
