/*
 * Checks the diagnostics collection against real files in a temporary directory. The main test
 * builds three jobs in different states, collects them in one call and compares summaries, file
 * groups and errors, so a mix-up between jobs or a change of order shows. The others cover an
 * empty table, unusual checkpoint paths and the appending of file groups.
 */
#include "diagnostics/server_job_facts.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"

namespace garvik::diagnostics {
namespace {

namespace fs = std::filesystem;

// Supplies a temporary directory through its base class, plus helpers that build a running job and
// reduce a file group to its labels.
class ServerJobFacts : public testing::TempDirTest {
 protected:
  core::JobStatus job(std::string id, std::string output_dir) {
    core::JobStatus s;
    s.id = std::move(id);
    s.state = core::JobState::running;
    s.stage = core::JobStage::tiles;
    s.output_dir = std::move(output_dir);
    s.started_at_millis = 1000;
    return s;
  }
  // Comparing labels alone checks which references exist and in what order, without repeating
  // paths and sizes.
  std::vector<std::string> labels(const std::vector<DiagnosticsFileRef>& group) {
    std::vector<std::string> out;
    for (const auto& ref : group) out.push_back(ref.label);
    return out;
  }
};

TEST_F(ServerJobFacts, EmptyTableGivesEmptyLists) {
  ServerDiagnostics d = collect_server_diagnostics({});
  EXPECT_TRUE(d.jobs.empty());
  EXPECT_TRUE(d.recent_errors.empty());
  EXPECT_EQ(d.files, DiagnosticsFiles{});
}

TEST_F(ServerJobFacts, ReferencesFlagsAndErrorsPerJobInTableOrder) {
  // A: no output folder, a manifest path that is present but blank, one error.
  core::JobStatus a = job("A", "  ");
  // A blank manifest path parts the two rules: the summary flag is true, yet no "A manifest"
  // reference appears.
  a.manifest_path = " ";
  a.recent_errors = {"a1"};
  // B: running, output folder set but nothing written yet, both failure lists, three errors.
  core::JobStatus b = job("B", (dir_ / "b").string());
  b.failed_list_path = (dir_ / "b/failed_panoids.txt").string();
  b.failed_retry_path = (dir_ / "b/failed_retries.json").string();
  b.recent_errors = {"b1", "b2", "b3"};
  b.bytes_per_second = 2.5;
  b.total = 7;
  // C: finished, with its checkpoint and manifest on disk.
  core::JobStatus c = job("C", (dir_ / "c/").string());
  c.state = core::JobState::completed;
  c.finished_at_millis = 9000;
  c.recent_errors = {"c1"};
  // Five bytes are written here and two for the checkpoint below, so the size checks can tell the
  // two files apart.
  const fs::path manifest = put("c/download_manifest.csv", "12345");
  c.manifest_path = manifest.string();
  put("c/.garvik/tasks/C.checkpoint.json", "{}");
  // The first entry is the access time, which UTIME_OMIT leaves alone; the second sets a
  // modification time with a fraction that must be cut to 123 ms.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, manifest.c_str(), times, 0), 0);

  const std::vector<core::JobStatus> statuses{a, b, c};
  ServerDiagnostics d = collect_server_diagnostics(statuses);

  // A fatal assertion, because the lines below index the list and would read past its end if a job
  // were absent.
  ASSERT_EQ(d.jobs.size(), 3u);
  EXPECT_EQ(d.jobs[0].job_id, "A");
  EXPECT_EQ(d.jobs[0].kind, "image");
  EXPECT_FALSE(d.jobs[0].output_dir_present);
  EXPECT_TRUE(d.jobs[0].manifest_path_present);
  EXPECT_FALSE(d.jobs[0].checkpoint_path_present);
  EXPECT_TRUE(d.jobs[1].output_dir_present);
  EXPECT_FALSE(d.jobs[1].manifest_path_present);
  // The folder is set but no checkpoint was written, so the flag is false while the reference to
  // it is still listed below.
  EXPECT_FALSE(d.jobs[1].checkpoint_path_present);
  EXPECT_EQ(d.jobs[1].bytes_per_second, 2.5);
  EXPECT_EQ(d.jobs[1].total, 7u);
  EXPECT_EQ(d.jobs[1].started_at_millis, 1000);
  EXPECT_EQ(d.jobs[1].recent_errors, b.recent_errors);
  EXPECT_TRUE(d.jobs[2].checkpoint_path_present);
  EXPECT_EQ(d.jobs[2].finished_at_millis, 9000);

  EXPECT_EQ(labels(d.files.manifests), std::vector<std::string>{"C manifest"});
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(labels(d.files.failed_lists), (std::vector<std::string>{"B failed list", "B retry list"}));
  EXPECT_EQ(labels(d.files.checkpoints), (std::vector<std::string>{"B checkpoint", "C checkpoint"}));
  EXPECT_EQ(labels(d.files.run_summaries), (std::vector<std::string>{"B run summary", "C run summary"}));
  EXPECT_TRUE(d.files.logs.empty());

  // B's checkpoint comes first because A has a blank output folder and adds none.
  const DiagnosticsFileRef& unwritten = d.files.checkpoints[0];
  EXPECT_EQ(unwritten.path_hint, (dir_ / "b/.garvik/tasks/B.checkpoint.json").string());
  EXPECT_EQ(unwritten.size_bytes, std::nullopt);
  EXPECT_EQ(unwritten.modified_at_millis, std::nullopt);
  // C's folder was given with a trailing slash; joining the file name must not add a second one.
  EXPECT_EQ(d.files.run_summaries[1].path_hint, (dir_ / "c/download_run_summary.json").string());
  EXPECT_EQ(d.files.checkpoints[1].size_bytes, 2u);
  EXPECT_EQ(d.files.manifests[0].size_bytes, 5u);
  EXPECT_EQ(d.files.manifests[0].modified_at_millis, 1'700'000'000'123);

  // Every error of a job is kept in its order. Only C has finished, so only its entry has a time.
  const std::vector<DiagnosticsError> errors{{"download:A", "a1", std::nullopt},
                                             {"download:B", "b1", std::nullopt},
                                             {"download:B", "b2", std::nullopt},
                                             {"download:B", "b3", std::nullopt},
                                             {"download:C", "c1", 9000}};
  EXPECT_EQ(d.recent_errors, errors);
}

TEST_F(ServerJobFacts, CheckpointFolderOrLinkAndOddPaths) {
  // A directory stands where the checkpoint file would be, so the path exists but is not a regular
  // file.
  fs::create_directories(dir_ / "d/.garvik/tasks/D.checkpoint.json");
  EXPECT_FALSE(diagnostics_job_summary(job("D", (dir_ / "d").string())).checkpoint_path_present);

  put("target.json", "{}");
  fs::create_directories(dir_ / "e/.garvik/tasks");
  // The link leads to a regular file, and the check looks at the target rather than at the link
  // itself.
  fs::create_symlink(dir_ / "target.json", dir_ / "e/.garvik/tasks/E.checkpoint.json");
  EXPECT_TRUE(diagnostics_job_summary(job("E", (dir_ / "e").string())).checkpoint_path_present);

  // The byte 0xff cannot occur in UTF-8, so the text shows the replacement character U+FFFD
  // instead. The path does not exist, which leaves the size null.
  DiagnosticsFileRef odd = file_reference("x", fs::path("/nonexistent/\xff/m.csv"));
  EXPECT_EQ(odd.path_hint, "/nonexistent/\xEF\xBF\xBD/m.csv");
  EXPECT_EQ(odd.size_bytes, std::nullopt);
}

// One group has entries on both sides with unequal counts, and another is empty on both, so
// entries that land in the wrong group or order are noticed.
TEST(DiagnosticsFilesAppend, KeepsGroupsAndOrder) {
  DiagnosticsFiles into;
  into.logs = {{"l1", "p", std::nullopt, std::nullopt}};
  into.failed_lists = {{"f1", "p", std::nullopt, std::nullopt}};
  DiagnosticsFiles from;
  from.logs = {{"l2", "p", 1, 2}};
  from.failed_lists = {{"f2", "p", std::nullopt, std::nullopt}, {"f3", "p", std::nullopt, std::nullopt}};
  // `from` is passed without a move, so the function works on a copy.
  append_diagnostics_files(into, from);
  ASSERT_EQ(into.logs.size(), 2u);
  EXPECT_EQ(into.logs[1].label, "l2");
  ASSERT_EQ(into.failed_lists.size(), 3u);
  EXPECT_EQ(into.failed_lists[2].label, "f3");
  EXPECT_TRUE(into.manifests.empty());
}

}  // namespace
}  // namespace garvik::diagnostics
