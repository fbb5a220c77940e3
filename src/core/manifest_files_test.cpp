#include "core/manifest_files.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unordered_set>

#include "core/manifest_reader.h"
#include "core/manifest_rows.h"
#include "core/output_folder.h"
#include "core/output_names.h"
#include "core/recorded_rows.h"
#include "core/testing/manifest_fixture.h"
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

// The list is read a piece at a time; every text reads as reading it whole as one value does, its faults included,
// in the order that read tells them.
TEST_F(ManifestFiles, AFailedListReadInPiecesReadsAsTheWholeList) {
  const std::string a = R"({"provider": "mapillary", "panoid": "1234567890", "category": "tile_error",
    "stage": "tiles", "message": "tile 0,0: HTTP 500", "attempts": 4})";
  const std::string b = R"({"panoid": "BBBBBBBBBBB", "category": "no_metadata", "stage": "metadata", "message": "",
    "attempts": 1})";
  const std::vector<std::string> texts = {
      "[\n  " + a + ",\n  " + b + "\n]\n",
      "[]",
      " [ ] \n",
      "",
      "{}",
      "[" + a + "] x",
      "[" + a + ",",
      "[" + a + ",]",
      "[" + a + " " + b + "]",
      "[" + a + ", 5]",
      R"([{"panoid": "A"}])",
      "[5, " + a + ", {\"panoid\": ]",  // a bad entry before a fault of the text: the text's fault is told
      "[5] x",                             // a bad entry before text after the list: the entry is told
      "[\"\xff\"]",
      "[1\"a\"]",
      "[tru]",
      "[nul, 1]",
      "[1 2]",
      "[-]",
      "[1.5e+3x]",
      "[:]",
      "[" + b + "]\n" + std::string(300'000, ' ') + "]",  // text after the list, past the first read's buffer
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 120));
    const auto file = put("failed_retries.json", text);
    std::vector<FailedRetryEntry> streamed;
    auto read = read_failed_retries(file, [&](FailedRetryEntry&& entry) { streamed.push_back(std::move(entry)); });
    auto whole = platform::json::read_text<std::vector<FailedRetryEntry>>(text);
    ASSERT_EQ(read.has_value(), whole.has_value()) << (read ? whole.error().message() : read.error().message());
    if (whole) {
      EXPECT_EQ(streamed, *whole);
    } else {
      EXPECT_EQ(read.error().message(), whole.error().message());
    }
  }
}

// A list that cannot be opened or read is answered with the system's own text; only what is no regular file at its
// name gets the folder's refusal.
TEST_F(ManifestFiles, AFailedListThatCannotBeReadIsToldInTheSystemsWords) {
  put("file", "not a folder");
  std::filesystem::create_directories(dir_ / "folder/failed_retries.json");
  const struct {
    std::filesystem::path file;
    std::string text;
  } cases[] = {
      {dir_ / "failed_retries.json", "No such file or directory (os error 2)"},
      {dir_ / "gone/failed_retries.json", "No such file or directory (os error 2)"},
      {dir_ / "file/failed_retries.json", "Not a directory (os error 20)"},
      {dir_ / "folder/failed_retries.json",
       (dir_ / "folder/failed_retries.json").string() +
           " is not a regular file; Garvik keeps this folder's list of failed panoramas there: move it away, or "
           "choose another output folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    auto read = select_failed_retries(c.file, "google", {});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.text);
    EXPECT_TRUE(read.error().causes().empty());
  }
}

TEST_F(ManifestFiles, ARetryTakesTheChosenCategoriesInFileOrderWithTheirDuplicates) {
  const auto entry = [](std::string_view provider, std::string_view id, std::string_view category) {
    return fmt::format(R"({{"provider": "{}", "panoid": "{}", "category": "{}", "stage": "", "message": "", "attempts": 1}})",
                       provider, id, category);
  };
  const auto file = put("failed_retries.json",
                        "[" + entry("google", "AAAAAAAAAAA", "tile_error") + "," +
                            entry("google", "BBBBBBBBBBB", "metadata_error") + "," +
                            entry("google", "AAAAAAAAAAA", "tile_error") + "," +
                            entry("mapillary", "1234567890", "no_streetview") + "]");
  auto all = select_failed_retries(file, "google", {});
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->ids, "AAAAAAAAAAA\nBBBBBBBBBBB\nAAAAAAAAAAA\n1234567890");
  EXPECT_EQ(all->count, 4u);
  EXPECT_TRUE(all->other_source);
  auto chosen = select_failed_retries(file, "mapillary", {"tile_error", "no_streetview"});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->ids, "AAAAAAAAAAA\nAAAAAAAAAAA\n1234567890");
  EXPECT_TRUE(chosen->other_source);  // judged over the whole list, not only what the filter keeps
  auto none = select_failed_retries(file, "google", {"Tile_error"});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->count, 0u);
  EXPECT_EQ(none->ids, "");
}

}  // namespace
}  // namespace garvik::core

namespace garvik::core {
namespace {

const std::string small_header = "panoid,status,filename,error\n";

// A manifest a spreadsheet or a hand merge left: a damaged line, bytes that are not UTF-8, and two rows naming one
// file, of which the newer holds it.
TEST_F(ManifestFiles, TheMergeKeepsEveryReadableRowsBytesAndTheNewestHolderOfAName) {
  put("download_manifest.csv", small_header + "x,\"open\n" + "PanoAAAAAA,success,same.jpg,\xc4\xe3\xba\xc3\n" +
                                   "PanoBBBBBB,success,same.jpg,\n" + "PanoCCCCCC,exists,\xb2\xe2.jpg,\n");
  auto outputs = write_manifests(dir_, {done_row("PanoDDDDDD", "success", "d.jpg")}, {});
  ASSERT_TRUE(outputs.write_failures.empty());
  const std::string text = read("download_manifest.csv");
  EXPECT_EQ(text.find("PanoAAAAAA"), std::string::npos) << "the older row of same.jpg stays";
  EXPECT_NE(text.find("PanoBBBBBB,success"), std::string::npos);
  EXPECT_NE(text.find("PanoCCCCCC,exists"), std::string::npos);
  EXPECT_NE(text.find("\xb2\xe2.jpg"), std::string::npos) << "a name that is not UTF-8 is carried as it is";
}

// Under a file size limit a write stops short with EFBIG, as on a full disk: the earlier manifest must stay whole and
// no temporary may be left, and the failure is told.
TEST_F(ManifestFiles, AManifestThatDoesNotFitLeavesTheEarlierOneWholeAndSaysWhy) {
  std::string earlier = small_header;
  for (int i = 0; i < 2000; ++i) earlier += fmt::format("PanoRow{:06},success,row{}.jpg,\n", i, i);
  put("download_manifest.csv", earlier);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{earlier.size() + 100, earlier.size() + 100};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::vector<ManifestRow> rows;
    for (int i = 0; i < 50; ++i) rows.push_back(done_row(fmt::format("PanoNew{:06}", i), "success", fmt::format("n{}.jpg", i)));
    auto outputs = write_manifests(dir_, rows, {});
    const bool told = outputs.write_failures.size() == 1 && !outputs.manifest_written() &&
                      outputs.write_failures[0].file == RecordFile::manifest &&
                      outputs.write_failures[0].text().starts_with("failed to write " + (dir_ / "download_manifest.csv").string()) &&
                      outputs.write_failures[0].reason.find("File too large") != std::string::npos;
    ::_exit(told ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the failure was not told";
  EXPECT_EQ(read("download_manifest.csv"), earlier);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1) << "a temporary was left";
}

// The merge reads the earlier manifest a slice at a time and writes as it goes; on every shared case of how a
// manifest is read it writes what merging the whole file in memory gives: this run's rows, then the earlier rows
// still holding their files, and an earlier file whose header cannot be read is left as it was.
TEST_F(ManifestFiles, TheStreamedMergeWritesWhatMergingTheWholeFileGivesOnEverySharedCase) {
  const auto fixture = testing::load_fixture("manifest-reading.json");
  std::vector<nlohmann::json> cases(fixture.at("cases").begin(), fixture.at("cases").end());
  cases.insert(cases.end(), fixture.at("generatedCases").begin(), fixture.at("generatedCases").end());
  // This run replaces one panorama that many cases record, and takes over a name of another.
  const std::vector<ManifestRow> rows = {done_row("PanoBBBBBB", "success", "moved.jpg"),
                                         done_row("PanoNewOne", "failed", ""), done_row("PanoTaker", "exists", "other.jpg"),
                                         done_row("PanoNewTwo", "no_metadata", "")};
  const std::unordered_set<std::string> current = {"PanoBBBBBB", "PanoNewOne", "PanoTaker", "PanoNewTwo"};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.at("name").get<std::string>());
    const std::string earlier = testing::manifest_of(test);
    put("download_manifest.csv", earlier);
    std::string expected;
    if (ManifestReader(earlier).header_damaged()) {
      expected = earlier;
    } else {
      write_manifest_header(expected);
      for (const auto& row : rows) write_manifest_row(expected, row);
      // Every earlier row takes its name from the rows before it, this run's panoramas' too, though only the others'
      // are carried.
      for (const auto& row : rows_still_holding_their_files(merge_previous_manifest(dir_ / "download_manifest.csv", {}), rows)) {
        if (!current.contains(row.panoid)) write_manifest_row(expected, row);
      }
    }
    auto outputs = write_manifests(dir_, rows, {"PanoNewOne", "PanoNewTwo"});
    EXPECT_EQ(read("download_manifest.csv"), expected);
    EXPECT_EQ(outputs.write_failures.size(), expected == earlier ? 1u : 0u);
    EXPECT_EQ(read("failed_panoids.txt"), "PanoNewOne\nPanoNewTwo\n");
    EXPECT_EQ(read("failed_retries.json"), write_failed_retries_text(collect_failed_retry_entries(rows)));
  }
}

// Folder histories a merge carries from: the newest row of a name holds it, whether the name comes back on many rows,
// under other spellings or past damaged lines, and however many rows one panorama has; this run's rows are newer
// still. Each case gives the earlier rows (panoid,status,filename) and the run's, and the carried rows it expects.
TEST_F(ManifestFiles, AMergeCarriesTheNewestHolderOfEachNameThroughEveryFolderHistory) {
  struct Case {
    const char* name;
    std::string earlier;
    std::vector<ManifestRow> run;
    std::vector<std::string> carried;  // panoid:filename, in file order
    std::string header = small_header;
  };
  const std::vector<ManifestRow> none;
  const std::vector<Case> cases = {
      {"one name on many rows, its holders taking turns",
       "PanoA,success,x.jpg,\nPanoB,exists,x.jpg,\nPanoA,success,x.jpg,\nPanoC,success,y.jpg,\n", none,
       {"PanoA:x.jpg", "PanoA:x.jpg", "PanoC:y.jpg"}},
      {"the last of many holders keeps the name",
       "PanoA,success,x.jpg,\nPanoB,success,x.jpg,\nPanoC,success,x.jpg,\nPanoD,success,x.jpg,\n", none,
       {"PanoD:x.jpg"}},
      {"one name under other spellings",
       "PanoA,success,./d//x.jpg,\nPanoB,success,d/x.jpg,\nPanoA,success,d/./y.jpg,\n", none,
       {"PanoB:d/x.jpg", "PanoA:d/./y.jpg"}},
      {"one panorama on many rows keeps each of its names",
       "PanoA,success,a.jpg,\nPanoA,exists,b.jpg,\nPanoA,success,a.jpg,\n", none,
       {"PanoA:a.jpg", "PanoA:b.jpg", "PanoA:a.jpg"}},
      {"damaged lines cost only themselves",
       "PanoA,success,x.jpg,\nPanoB,\"open,x.jpg,\nPanoC,success\nPanoB,success,\"x.jpg\"z,\nPanoD,exists,z.jpg,\n", none,
       {"PanoA:x.jpg", "PanoD:z.jpg"}},
      {"a row of this run takes a name from every earlier holder",
       "PanoA,success,x.jpg,\nPanoB,success,./x.jpg,\nPanoC,success,c.jpg,\n", {done_row("PanoR", "success", "x.jpg")},
       {"PanoC:c.jpg"}},
      {"a failed row of this run takes nothing",
       "PanoA,success,x.jpg,\n", {done_row("PanoR", "failed", "x.jpg")}, {"PanoA:x.jpg"}},
      {"this run's panoramas leave their earlier rows behind",
       "PanoR,success,r.jpg,\nPanoA,success,a.jpg,\nPanoR,exists,old.jpg,\n", {done_row("PanoR", "success", "r.jpg")},
       {"PanoA:a.jpg"}},
      {"rows that hold no file are not carried",
       "PanoA,failed,a.jpg,\nPanoB,success,,\nPanoC,no_metadata,,\nPanoD,success,d.jpg,\n", none, {"PanoD:d.jpg"}},
      {"a row without a panoid is carried while nobody holds its name, and goes once somebody does",
       ",success,a.jpg,\n,exists,b.jpg,\nPanoB,success,b.jpg,\n", none, {":a.jpg", "PanoB:b.jpg"}},
      // Found once, kept: two valid ids with one hash in the library's string hash, whose seed is fixed.
      {"a stale row of one id is not carried as the row of another that meets it in a hash",
       "TintPairAAAAAAAAZZZZZZZZxxxxColl,success,old.jpg,\nTintqAr-q6VlS53TcQhblJ00xxxxColl,success,old.jpg,\n", none,
       {"TintqAr-q6VlS53TcQhblJ00xxxxColl:old.jpg"}},
      {"names that meet in a hash are two names",
       "PanoA,success,TintzEW6TwT8MQt3JkwgmsKExxxxColl.jpg,\nPanoB,success,Tint-qvxEOaOCvkIRH5mWDMdxxxxColl.jpg,\n"
       "PanoC,success,TintPairAAAAAAAAZZZZZZZZxxxxColl.jpg,\n",
       none,
       {"PanoA:TintzEW6TwT8MQt3JkwgmsKExxxxColl.jpg", "PanoB:Tint-qvxEOaOCvkIRH5mWDMdxxxxColl.jpg",
        "PanoC:TintPairAAAAAAAAZZZZZZZZxxxxColl.jpg"}},
      {"an earlier row of this run's panorama took its name from the rows before it, though it is not carried",
       "PanoA,success,x.jpg,\nPanoR,success,x.jpg,\n", {done_row("PanoR", "success", "r.jpg")}, {}},
      {"a row that cannot be carried (its schemaVersion is no number) still took its name from the rows before it",
       "PanoY,success,n.jpg,1\nPanoX,success,n.jpg,one\nPanoZ,success,z.jpg,1\n", none, {"PanoZ:z.jpg"},
       "panoid,status,filename,schemaVersion\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    put("download_manifest.csv", test.header + test.earlier);
    auto outputs = write_manifests(dir_, test.run, {});
    ASSERT_TRUE(outputs.write_failures.empty());
    const std::string merged = read("download_manifest.csv");  // the reader keeps a view of it
    ManifestReader reader(merged);
    std::vector<std::string> carried;
    platform::csv::Row record;
    for (std::size_t i = 0; reader.next(record); ++i) {
      auto row = read_manifest_row(reader.header(), record);
      ASSERT_TRUE(row);
      if (i >= test.run.size()) carried.push_back(row->panoid + ":" + row->filename);
    }
    EXPECT_EQ(carried, test.carried);
    EXPECT_EQ(reader.damaged(), 0u) << "the merged manifest is whole";
  }
}

// Every run into a folder, local or on workers, leaves what the shared table of reruns says: the controller's suite
// plays the same table against its own end of a job. A job's end is played as a local run of the rows it puts first,
// failed lists and all; what happens meanwhile is played where it changes what the merge reads (see the table's
// _about).
TEST_F(ManifestFiles, EveryRerunLeavesOneRowAPanoramaAsTheSharedTableSays) {
  using Triples = std::vector<std::vector<std::string>>;
  const auto rows_of = [](const nlohmann::json& triples) {
    std::vector<ManifestRow> rows;
    for (const auto& triple : triples) {
      rows.push_back(done_row(triple.at(0).get<std::string>(), triple.at(1).get<std::string>(),
                              triple.at(2).get<std::string>()));
    }
    return rows;
  };
  const auto put_rows = [&](const nlohmann::json& triples) {
    std::string text;
    write_manifest_header(text);
    for (const auto& row : rows_of(triples)) write_manifest_row(text, row);
    put("download_manifest.csv", text);
  };
  // Another path to the same folder, for the runs that reach it through a link.
  const auto link = std::filesystem::path(dir_.string() + "-link");
  std::filesystem::remove(link);
  std::filesystem::create_directory_symlink(dir_, link);
  // A run's rows as it appends them before its end: what a run whose end never came leaves.
  const auto append_rows = [&](const nlohmann::json& triples) {
    std::string text = std::filesystem::exists(dir_ / "download_manifest.csv") ? read("download_manifest.csv") : "";
    if (text.empty()) write_manifest_header(text);
    for (const auto& row : rows_of(triples)) write_manifest_row(text, row);
    put("download_manifest.csv", text);
  };
  const auto run = [&](const nlohmann::json& triples, bool through_link = false) {
    auto folder = OutputFolder::open(through_link ? link : dir_);
    ASSERT_TRUE(folder);
    ASSERT_TRUE(write_job_manifests(**folder, RecordedRows(rows_of(triples))).write_failures.empty());
  };
  const auto fixture = testing::load_fixture("manifest-reruns.json");
  ASSERT_FALSE(fixture.at("cases").empty());
  for (const auto& test : fixture.at("cases")) {
    SCOPED_TRACE(test.at("name").get<std::string>());
    for (const char* name : {"download_manifest.csv", "failed_panoids.txt", "failed_retries.json"}) {
      std::filesystem::remove(dir_ / name);
    }
    if (test.contains("before")) put_rows(test.at("before"));
    std::vector<std::pair<nlohmann::json, bool>> waiting;
    for (const auto& step : test.at("steps")) {
      const auto& ends = step.contains("ends") ? step.at("ends") : step.at("rows");
      const bool through_link = step.value("link", false);
      bool ended = false;
      for (const auto& event : step.value("meanwhile", nlohmann::json::array())) {
        const auto kind = event.at("do").get<std::string>();
        if (kind == "local") run(event.at("rows"));
        if (kind == "restore" || kind == "reorder") put_rows(event.at("rows"));
        // Stopped once its end's rewrite (and at "listing" its first list) was in place: the end landed before whatever
        // follows, lists and all.
        const auto at = event.value("at", std::string());
        if (kind == "stop" && (at == "renamed" || at == "listing")) {
          run(ends, through_link);
          ended = true;
        }
      }
      if (step.value("giveUp", false)) {
        // A cancel gave up the waiting end's rewrite, which the manifest refused: the job's rows stay as it appended
        // them, and its end writes the failed lists all the same, as a run whose manifest cannot be replaced does.
        append_rows(step.at("rows"));
        const std::string appended = read("download_manifest.csv");
        run(ends, through_link);
        put("download_manifest.csv", appended);
      } else {
        if (step.value("waits", false)) {
          waiting.emplace_back(ends, through_link);
          continue;
        }
        for (const auto& [earlier, linked] : waiting) run(earlier, linked);
        waiting.clear();
        if (!ended) run(ends, through_link);
      }
      if (step.contains("failed")) {
        std::string listed;
        std::vector<std::string> retried;
        for (const auto& panoid : step.at("failed")) listed += panoid.get<std::string>() + "\n";
        for (const auto& entry : nlohmann::json::parse(read("failed_retries.json"))) retried.push_back(entry.at("panoid"));
        EXPECT_EQ(read("failed_panoids.txt"), listed);
        EXPECT_EQ(retried, step.at("failed").get<std::vector<std::string>>());
      }
      if (!step.contains("manifest")) continue;
      const std::string merged = read("download_manifest.csv");
      ManifestReader reader(merged);
      Triples written;
      platform::csv::Row record;
      while (reader.next(record)) {
        auto row = read_manifest_row(reader.header(), record);
        ASSERT_TRUE(row);
        written.push_back({row->panoid, row->status, row->filename});
      }
      EXPECT_EQ(written, step.at("manifest").get<Triples>());
    }
  }
  std::filesystem::remove(link);
}

// The failed lists a local run's end leaves, which a run on workers must leave too (the controller's suite plays the
// same table).
TEST_F(ManifestFiles, ALocalRunLeavesTheFailedListsTheSharedTableSays) {
  const auto fixture = testing::load_fixture("failed-lists.json");
  ASSERT_FALSE(fixture.at("cases").empty());
  const auto text = [](const nlohmann::json& row, const char* key) { return row.value(key, std::string()); };
  for (const auto& test : fixture.at("cases")) {
    SCOPED_TRACE(test.at("name").get<std::string>());
    for (const char* name : {"failed_panoids.txt", "failed_retries.json", "download_manifest.csv"}) {
      std::filesystem::remove(dir_ / name);
    }
    const auto before = test.value("before", nlohmann::json::object());
    for (const auto& [name, content] : before.items()) {
      put(name, content.get<std::string>());
    }
    const std::string provider = test.value("provider", std::string("google"));
    std::vector<ManifestRow> rows;
    for (const auto& entry : test.at("rows")) {
      if (entry.value("noRow", false)) {
        rows.push_back(build_source_failure_row(provider, text(entry, "panoid"), "failed", 3, text(entry, "error")));
        continue;
      }
      ManifestRow row;
      row.provider = entry.value("provider", provider);
      row.panoid = row.source_id = text(entry, "panoid");
      row.status = text(entry, "status");
      row.stage = text(entry, "stage");
      row.failure_stage = text(entry, "failure_stage");
      row.failure_category = text(entry, "failure_category");
      row.filename = text(entry, "filename");
      row.error = text(entry, "error");
      rows.push_back(std::move(row));
    }
    for (const auto& id : test.value("cancelled", nlohmann::json::array())) {
      rows.push_back(build_source_status_row(provider, id.get<std::string>(), "cancelled", 3, ""));
    }
    auto folder = OutputFolder::open(dir_);
    ASSERT_TRUE(folder);
    ASSERT_TRUE(write_job_manifests(**folder, RecordedRows(rows), {}).write_failures.empty());
    for (const auto& [name, content] : test.at("after").items()) {
      SCOPED_TRACE(name);
      if (content.is_null()) {
        EXPECT_FALSE(std::filesystem::exists(dir_ / name));
      } else {
        EXPECT_EQ(read(name), content.get<std::string>());
      }
    }
  }
}

// A manifest that is there but cannot be read is not replaced by one without its rows.
TEST_F(ManifestFiles, AnEarlierManifestThatCannotBeReadIsLeftAsItIs) {
  std::filesystem::create_directory(dir_ / "download_manifest.csv");
  auto outputs = write_manifests(dir_, {done_row("PanoDDDDDD", "success", "d.jpg")}, {});
  ASSERT_EQ(outputs.write_failures.size(), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "download_manifest.csv"));
}

}  // namespace
}  // namespace garvik::core
