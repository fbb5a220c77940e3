// The output commands against real files: what each answers, which file kinds and sizes it refuses, and that the
// projection lookup wins over the sidecar.

#include "commands/output_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/testing/temp_dir.h"
#include "platform/process/environment.h"
#include "platform/json/reader.h"

namespace garvik::commands {
namespace {

namespace fs = std::filesystem;

// The answer as the page receives it.
template <class Args, class Reply, class... Shared>
std::expected<platform::json::Value, Error> value_of(std::expected<Reply, Error> (*command)(const Args&, Shared&...),
                                                     std::string_view argument, Shared&... shared) {
  // Args is built from this single string, so a command tested here needs an argument struct whose
  // only required member is its path. Shared is empty for the commands that take no Services.
  auto reply = command(Args{std::string(argument)}, shared...);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Going through the codec makes the keys those of the Record field list, so renaming a JSON
  // field there breaks these tests even when the C++ member keeps its name.
  return platform::json::Codec<Reply>::to_value(*reply);
}

// The answer as text, or "error: " and the error text.
template <class Args, class Reply, class... Shared>
std::string answer(std::expected<Reply, Error> (*command)(const Args&, Shared&...), std::string_view argument,
                   Shared&... shared) {
  std::expected<platform::json::Value, Error> result = value_of(command, argument, shared...);
  if (!result) return "error: " + result.error().message();
  // A string reply comes back bare, without JSON quotes; anything else is compared as its
  // serialized text.
  return result->is_string() ? result->get<std::string>() : result->dump();
}

// Sets the length without writing data: growth reads back as zero bytes, so a file at a size limit
// costs almost nothing to create. A failed ASSERT leaves only this helper, and the calling test
// goes on.
void make_sparse(const fs::path& path, std::uint64_t size) {
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0) << path;
}

class OutputCommandsTest : public garvik::testing::TempDirTest {
 protected:
  // Declared before services_, which is constructed from it; members are initialized in
  // declaration order.
  platform::process::FixedEnvironment environment_;
  Services services_{1, environment_};
};

TEST_F(OutputCommandsTest, VerifyOutputTrimsThePathAndWritesTheReportBesideTheManifest) {
  // The manifest lists p1.jpg as a success but the image is never created, hence one checked and
  // one missing.
  auto manifest = put("job/download_manifest.csv", "panoid,status,filename,width,height\np1,success,p1.jpg,8,4\n");
  auto report = value_of(verify_output, "  " + manifest.string() + "\n", services_);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ((*report)["checked"], 1);
  EXPECT_EQ((*report)["missing"], 1);
  EXPECT_TRUE(fs::is_regular_file(dir_ / "job" / "download_verification_report.json"));

  EXPECT_EQ(answer(verify_output, " \t\n", services_), "error: Manifest path is empty.");
  // Only the outermost message of a failed verification is answered.
  auto missing = (dir_ / "none.csv").string();
  EXPECT_EQ(answer(verify_output, missing, services_), "error: failed to read manifest " + missing);
  // One run succeeded and one failed by now, and the destructor of RunningVerification took out
  // the entry in both cases.
  EXPECT_TRUE(services_.verifications.running.empty());
}

TEST_F(OutputCommandsTest, VerificationProgressIsThatOfTheVerificationUnderWayForThePath) {
  const std::string idle = R"({"checked":0,"running":false,"total":0})";
  const std::string path = (dir_ / "download_manifest.csv").string();
  EXPECT_EQ(answer(get_verification_progress, path, services_), idle);
  // Planted by hand, because verify_output returns only when its run is over and this thread could
  // not look at it midway.
  auto progress = std::make_shared<core::VerificationProgress>();
  progress->total = 404;
  progress->checked = 17;
  services_.verifications.running[path] = progress;
  EXPECT_EQ(answer(get_verification_progress, " " + path + "\n", services_),
            R"({"checked":17,"running":true,"total":404})");
  // The key must match the whole trimmed path; a path that merely begins with it finds nothing.
  EXPECT_EQ(answer(get_verification_progress, path + "x", services_), idle);

  // A verification of the path puts its own progress in place and takes it away when it ends.
  put("download_manifest.csv", "panoid,status,filename,width,height\n");
  // The planted entry is still in the table. The run overwrites it and then erases its own, so the
  // answer below is idle and not 17 of 404.
  ASSERT_TRUE(verify_output({path}, services_));
  EXPECT_EQ(answer(get_verification_progress, path, services_), idle);
}

TEST_F(OutputCommandsTest, PreviewAnswersDataUrlsOfJpegAndPngFilesOnly) {
  put("a.JPG", "abc");
  put("b.jpeg", "ab");
  put("c.png", "");
  put("d.webp", "abc");
  put("noext", "abc");
  put(".png", "abc");
  put("dot.", "abc");
  fs::create_directory(dir_ / "folder.png");
  // Its name passes the extension check, so the refusal has to come from the file kind. A plain
  // blocking open would hang the test here, as nothing writes to the pipe.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.png").c_str(), 0600), 0);
  const std::string refused = "error: Preview only supports JPG and PNG files.";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.JPG", "data:image/jpeg;base64,YWJj"},
      {"b.jpeg", "data:image/jpeg;base64,YWI="},
      {"c.png", "data:image/png;base64,"},
      {"d.webp", refused},
      {"noext", refused},
      {".png", refused},  // a hidden name, not an extension
      {"dot.", refused},
      {"missing.png", "error: No such file or directory (os error 2)"},
      {"folder.png", "error: Is a directory (os error 21)"},
      {"pipe.png", "error: Not a regular file"},  // answered at once, never waited on
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(answer(read_preview_image, (dir_ / name).string()), expected) << name;
  }

  // The explicit length keeps the NUL in the string. The text after it ends in .png, so the name
  // check passes, and a path cut at the NUL would open the existing c.png.
  const std::string nul_path = (dir_ / "c.png").string() + std::string("\0.png", 5);
  EXPECT_EQ(answer(read_preview_image, nul_path), "error: Path contains a NUL character");
  // The path is used as given: a trailing blank belongs to the name.
  EXPECT_EQ(answer(read_preview_image, (dir_ / "c.png ").string()), refused);
}

TEST_F(OutputCommandsTest, PreviewAcceptsExactlyTheSizeLimit) {
  auto image = put("big.png", "");
  make_sparse(image, max_preview_bytes);
  auto url = read_preview_image({image.string()});
  ASSERT_TRUE(url) << url.error().message();
  const std::string prefix = "data:image/png;base64,";
  // Base64 turns each started group of 3 bytes into 4 characters: 26214400 bytes make 8738134
  // groups, or 34952536 characters after the prefix.
  ASSERT_EQ((*url).size(), prefix.size() + (max_preview_bytes + 2) / 3 * 4);
  EXPECT_TRUE((*url).starts_with(prefix + "AAAA"));

  make_sparse(image, max_preview_bytes + 1);
  EXPECT_EQ(answer(read_preview_image, image.string()), "error: Preview image is too large.");
}

TEST_F(OutputCommandsTest, ProjectionFallsBackToTheSidecarThenToPanorama) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"is_pano": false})", "perspective"},
      {R"({"is_pano": true, "other": 1})", "panorama"},
      {R"({"is_pano": "false"})", "error: 影像元信息缺少 is_pano"},
      {R"([{"is_pano": false}])", "error: 影像元信息缺少 is_pano"},
      {R"({"nested": {"is_pano": false}})", "error: 影像元信息缺少 is_pano"},
  };
  auto image = put("img.jpg", "image bytes");
  EXPECT_EQ(answer(get_image_projection, image.string()), "panorama");  // nothing around it at all
  for (const auto& [sidecar, expected] : cases) {
    put("img.jpg.metadata.json", sidecar);
    EXPECT_EQ(answer(get_image_projection, image.string()), expected) << sidecar;
  }

  put("img.jpg.metadata.json", "{\"is_pano\": ");
  // The expected text is taken from the parser itself, so the test does not depend on its wording.
  auto parse_error = platform::json::parse_value("{\"is_pano\": ");
  ASSERT_FALSE(parse_error);
  EXPECT_EQ(answer(get_image_projection, image.string()), "error: " + parse_error.error().message());

  // The content is still broken JSON, so this answer also shows that the size is judged before
  // parsing.
  make_sparse(dir_ / "img.jpg.metadata.json", max_sidecar_bytes + 1);
  EXPECT_EQ(answer(get_image_projection, image.string()), "error: Image metadata file is too large.");

  // A sidecar that is not a regular file is no sidecar.
  fs::remove(dir_ / "img.jpg.metadata.json");
  ASSERT_EQ(::mkfifo((dir_ / "img.jpg.metadata.json").c_str(), 0600), 0);
  EXPECT_EQ(answer(get_image_projection, image.string()), "panorama");
}

TEST_F(OutputCommandsTest, ProjectionLookupWinsOverTheSidecarAndKeepsItsCauses) {
  auto image = put("job/img.jpg", "image bytes");
  // The sidecar says perspective and the manifest panorama, so the answer reveals which one was
  // used.
  put("job/img.jpg.metadata.json", R"({"is_pano": false})");
  put("job/download_manifest.csv", "filename,image_type\nimg.jpg,panorama\n");
  EXPECT_EQ(answer(get_image_projection, image.string()), "panorama");

  fs::remove(dir_ / "job" / "download_manifest.csv");
  put("job/config.json", R"({"provider": "mapillary"})");
  // Neither record has coordinates. Column 12 in the expected error is the closing brace of the
  // first one.
  put("job/input.json", R"([{"id": "1"}, {"id": "1"}])");
  // The sidecar is valid and still in place, yet a failed lookup is answered as an error and does
  // not fall back to it.
  EXPECT_EQ(answer(get_image_projection, image.string()),
            "error: Mapillary 下载元信息无效：" + (fs::canonical(dir_) / "job" / "input.json").string() +
                ": Mapillary metadata 缺少坐标 at line 1 column 12");

  // The panorama default needs an existing image; a missing one already fails in the lookup.
  EXPECT_EQ(answer(get_image_projection, (dir_ / "job" / "gone.jpg").string()),
            "error: No such file or directory (os error 2)");
  EXPECT_EQ(answer(get_image_projection, image.string() + std::string("\0", 1)),
            "error: Path contains a NUL character");
}

}  // namespace
}  // namespace garvik::commands
