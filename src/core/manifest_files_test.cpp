#include "core/manifest_files.h"

#include <gtest/gtest.h>

#include "core/manifest_rows.h"
#include "core/testing/temp_dir.h"

namespace garvik::core {
namespace {

using ManifestFiles = testing::TempDirTest;

ManifestRow done_row(std::string id, std::string status, std::string file) {
  ManifestRow row = build_status_row(id, status, 3, "");
  row.filename = std::move(file);
  return row;
}

std::vector<std::string> panoids_and_statuses(const std::string& manifest) {
  platform::csv::Reader reader(manifest);
  auto headers = reader.headers();
  std::vector<std::string> out;
  platform::csv::Row record;
  while (auto more = reader.next(record)) {
    if (!*more) break;
    auto row = read_manifest_row(*headers, record);
    out.push_back(row->panoid + ":" + row->status + ":" + row->provider + ":" + std::to_string(row->schema_version));
  }
  return out;
}

TEST_F(ManifestFiles, EmptyRunWritesAnEmptyManifestAndNoLists) {
  put("failed_panoids.txt", "old\n");
  auto outputs = write_manifests(dir_, {}, {});
  EXPECT_EQ(outputs.manifest_path, dir_ / "download_manifest.csv");
  EXPECT_EQ(read("download_manifest.csv"), "");
  EXPECT_FALSE(outputs.failed_list_path);
  EXPECT_FALSE(outputs.failed_retry_path);
  EXPECT_EQ(read("failed_panoids.txt"), "old\n");  // an earlier list is left alone
}

TEST_F(ManifestFiles, MergesTheEarlierManifest) {
  std::string earlier;
  write_manifest_header(earlier);
  write_manifest_row(earlier, done_row("AAAAAAAAAAA", "success", "a.jpg"));
  write_manifest_row(earlier, done_row("BBBBBBBBBBB", "failed", "b.jpg"));
  write_manifest_row(earlier, done_row("CCCCCCCCCCC", "exists", "c.jpg"));
  write_manifest_row(earlier, done_row("DDDDDDDDDDD", "exists", ""));
  ManifestRow other = done_row("EEEEEEEEEEE", "success", "mapillary/e.jpg");
  other.provider = "mapillary";
  write_manifest_row(earlier, other);
  earlier += "too,few,fields\n";
  put("download_manifest.csv", earlier);

  ManifestRow c_failed = build_failure_row("CCCCCCCCCCC", "failed", 3, "tile x=0 y=0 failed: HTTP 500 Internal Server Error");
  auto outputs = write_manifests(dir_, {c_failed}, {"CCCCCCCCCCC"});
  EXPECT_EQ(panoids_and_statuses(read("download_manifest.csv")),
            (std::vector<std::string>{"CCCCCCCCCCC:failed:google:1", "AAAAAAAAAAA:success:google:1",
                                      "EEEEEEEEEEE:success:mapillary:1"}));
  EXPECT_EQ(read("failed_panoids.txt"), "CCCCCCCCCCC\n");
  EXPECT_EQ(read("failed_retries.json"),
            "[\n  {\n    \"provider\": \"google\",\n    \"panoid\": \"CCCCCCCCCCC\",\n    \"category\": \"tile_error\",\n"
            "    \"stage\": \"tiles\",\n    \"message\": \"tile x=0 y=0 failed: HTTP 500 Internal Server Error\",\n"
            "    \"attempts\": 1\n  }\n]");
  EXPECT_EQ(outputs.failed_retry_path, dir_ / "failed_retries.json");
}

TEST_F(ManifestFiles, EarlierManifestWithMissingColumnsIsRewrittenWithDefaults) {
  put("download_manifest.csv", "panoid,status,filename\nAAAAAAAAAAA,exists,a.jpg\n");
  write_manifests(dir_, {}, {});
  EXPECT_EQ(panoids_and_statuses(read("download_manifest.csv")),
            std::vector<std::string>{"AAAAAAAAAAA:exists:google:0"});
}

TEST(FailedRetryEntries, CategoryAndStageFallBackToTheStatus) {
  ManifestRow no_metadata = build_status_row("AAAAAAAAAAA", "no_metadata", 3, "");
  no_metadata.failure_category.clear();
  no_metadata.failure_stage.clear();
  auto entries = collect_failed_retry_entries(
      {no_metadata, build_status_row("BBBBBBBBBBB", "success", 3, ""), build_status_row("CCCCCCCCCCC", "cancelled", 3, "")});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], (FailedRetryEntry{"google", "AAAAAAAAAAA", "no_metadata", "metadata", "", 1}));
}

}  // namespace
}  // namespace garvik::core
