// garvik-tui run as a user runs it: downloads against the fake Street View server, through the fake proxy, with
// Ctrl-C, time limits, resume and retry, and the history they leave in config.json.

#include <sys/stat.h>

#include <functional>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "core/testing/hostile_places.h"
#include "tests/e2e/program.h"
#include "tests/support/fake_proxy.h"
#include "tests/support/fake_streetview.h"

namespace {

using namespace garvik::e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using garvik::testing::FakeProxy;
using garvik::testing::FakeStreetView;
using garvik::testing::Fault;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// Each test gets its own folder under the system's temporary folder, named from the process id and
// the test name, so test programs running side by side do not meet. Tests call run() for a command
// that ends by itself. Where a signal must arrive midway, or another program has to start the
// command, they build Program directly.
class GarvikTui : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("garvik-tui-e2e-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so a folder of the same name may be left from an earlier
    // run. Removing one that does not exist is no error.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Settings that point the engine at the fake and keep config.json in the test folder.
  std::map<std::string, std::string> environment(const FakeStreetView& fake) const {
    // GARVIK_CLI_CONFIG names one file for the whole test, not one per run, so the history entries
    // of a test's runs add up in it. That is why a test that runs the download twice expects two
    // entries.
    return {{"GARVIK_PHOTO_META_URL_TEMPLATE", fake.metadata_url_template()},
            {"GARVIK_TILE_URL_TEMPLATE", fake.tile_url_template()},
            {"GARVIK_CLI_CONFIG", (dir_ / "config.json").string()}};
  }

  // A run in a folder of its own, to its end.
  struct Run {
    // Stays -1 when the program ended without an exit status, as it does when a signal ends it. No
    // expected status is -1, so such an end fails the comparison.
    int code = -1;
    std::string out;
    std::string err;
  };
  // The exit status is asked for before out() and err(), so both texts are taken after the program
  // has ended and are complete. The strings are copied into the result because the Program goes
  // away on return.
  Run run(const std::string& name, std::vector<std::string> args, const std::map<std::string, std::string>& env) {
    fs::create_directories(dir_ / name);
    Program program(dir_ / name, std::move(args), env);
    Run result;
    result.code = program.exit_code().value_or(-1);
    result.out = program.out();
    result.err = program.err();
    return result;
  }

  // The file is read anew on each call, so the result shows what the latest run left. Text that is
  // not JSON throws and fails the test. A document without "history" gives null, whose size() is
  // 0.
  Json history() const { return Json::parse(read_all(dir_ / "config.json"))["history"]; }
  std::string out_dir() const { return (dir_ / "out").string(); }

  fs::path dir_;
};

// One id a line, each "Pano" and 18 digits, 22 characters in all like the other ids here. ids(2)
// gives "Pano000000000000000000" and "Pano000000000000000001", each followed by a line end.
std::string ids(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += fmt::format("Pano{:018d}\n", i);
  return text;
}

// No fake server is started, since each of these command lines ends before a download begins.
// Status 2 stands for a refused command line, 0 for an answered --version, and the google provider
// without a proxy port counts as the former.
TEST_F(GarvikTui, CommandLineEndsWithTheParserStatus) {
  const std::map<std::string, std::string> env = {{"GARVIK_CLI_CONFIG", (dir_ / "config.json").string()}};
  auto bare = run("bare", {}, env);
  EXPECT_EQ(bare.code, 2);
  EXPECT_THAT(bare.err, HasSubstr("Usage: garvik-tui [OPTIONS] <COMMAND>"));
  EXPECT_EQ(bare.out, "");
  auto version = run("version", {"--version"}, env);
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "garvik-tui 0.4.2\n");
  auto google = run("google", {"download", "-o", "x", "--provider", "google"}, env);
  EXPECT_EQ(google.code, 2);
  EXPECT_THAT(google.err, HasSubstr("--proxy-port <PORT>"));
  // All three runs were given this path, so one check shows that none of them left a history
  // entry.
  EXPECT_FALSE(fs::exists(dir_ / "config.json"));
}

TEST_F(GarvikTui, DownloadThroughTheProxyCompletesAndIsRecorded) {
  // On 127.0.0.2 the endpoints count as remote, so the proxy is probed and used; it forwards to any 127.x host.
  auto fake = FakeStreetView::start({.port = 0, .address = "127.0.0.2"});
  auto proxy = FakeProxy::start();
  ASSERT_TRUE(fake && proxy);
  auto env = environment(*fake);
  // The connectivity check is pointed at a tile of the fake, so the proxy probe does not leave the
  // machine.
  env["GARVIK_CONNECTIVITY_CHECK_URL"] = fake->url() + "/v1/tile?panoid=XoqMpBltkgKHqLEhej0Rsg&zoom=0&x=0&y=0";
  const std::string port = proxy->url().substr(proxy->url().rfind(':') + 1);

  auto result = run("first", {"download", "--inline", "AAAAAAAAAAAAAAAAAAAAAA", "-o", out_dir(), "--proxy-port", port,
                              "--zoom", "1"},
                    env);
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("proxy preflight passed: http://127.0.0.1:" + port + "\n"));
  EXPECT_THAT(result.out, HasSubstr("done state=completed success=1 failed=0 exists=0 no_metadata=0 no_streetview=0\n"));
  EXPECT_THAT(result.out, HasSubstr("manifest: " + out_dir() + "/download_manifest.csv\n"));
  EXPECT_GE(proxy->forwarded(), 4u);  // two probes, then the job's metadata and tiles
  const Json entries = history();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["kind"], "download");
  EXPECT_EQ(entries[0]["state"], "completed");
  EXPECT_EQ(entries[0]["outputDir"], out_dir());
  EXPECT_EQ(entries[0]["summary"], "success=1 failed=0 exists=0");
  EXPECT_THAT(entries[0]["id"].get<std::string>(), ::testing::StartsWith("tui-"));
  // The "tui-" takes 4 characters and leaves 36, the length of a UUID written with its hyphens.
  // Only the length is checked, not the form.
  EXPECT_EQ(entries[0]["id"].get<std::string>().size(), 40u);
}

// The preflight must fail before the command creates anything, so the test looks for three
// absences: no output folder, no config.json and no request at the fake.
TEST_F(GarvikTui, DeadProxyStopsTheCommandBeforeAnyFileIsWritten) {
  auto fake = FakeStreetView::start({.port = 0, .address = "127.0.0.2"});
  std::string port;
  {
    // A proxy is started only to learn a port and is gone at the end of this block, so nothing of
    // the test listens there afterwards. The port has to be copied out while the proxy still
    // exists.
    auto gone = FakeProxy::start();
    port = gone->url().substr(gone->url().rfind(':') + 1);
  }
  auto env = environment(*fake);
  // The address behind the proxy is alive, so the check can fail only because of the proxy. A
  // check that went around the proxy would succeed here, and would show up in the request count at
  // the end.
  env["GARVIK_CONNECTIVITY_CHECK_URL"] = fake->url() + "/v1/tile?panoid=XoqMpBltkgKHqLEhej0Rsg&zoom=0&x=0&y=0";
  auto result = run("dead", {"download", "--inline", "AAAAAAAAAAAAAAAAAAAAAA", "-o", out_dir(), "--provider", "google",
                             "--proxy-port", port, "--timeout-secs", "1"},
                    env);
  EXPECT_EQ(result.code, 1);
  // Only the start is compared: what follows "Caused by:" is the connection error's own wording.
  EXPECT_THAT(result.err, ::testing::StartsWith("Error: proxy http://127.0.0.1:" + port +
                                                " could not reach Google connectivity check\n\nCaused by:\n    "));
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(fs::exists(out_dir()));
  EXPECT_FALSE(fs::exists(dir_ / "config.json"));
  EXPECT_EQ(fake->requests(), 0u);
}

TEST_F(GarvikTui, FailedItemFailsTheRunAndRetryFailedTakesItUp) {
  auto broken = FakeStreetView::start();
  // Only the B panorama's metadata is scripted to fail, so a single run yields one success and one
  // failure, and the retry has exactly one item to pick up.
  broken->script_metadata("BBBBBBBBBBBBBBBBBBBBBB", {Fault::http(500)}, true);
  auto first = run("first", {"download", "--inline", "AAAAAAAAAAAAAAAAAAAAAA,BBBBBBBBBBBBBBBBBBBBBB", "-o", out_dir(),
                             "--zoom", "1", "--metadata-retries", "1"},
                   environment(*broken));
  // The job itself reads "completed" because it went through its whole list. The failed record
  // alone turns the exit status to 1.
  EXPECT_EQ(first.code, 1);
  EXPECT_THAT(first.out, HasSubstr("proxy preflight skipped for loopback benchmark endpoints\n"));
  EXPECT_THAT(first.out, HasSubstr("done state=completed success=1 failed=1 "));
  EXPECT_THAT(first.out, HasSubstr("failed retries: " + out_dir() + "/failed_retries.json\n"));
  EXPECT_THAT(first.err, HasSubstr("BBBBBBBBBBBBBBBBBBBBBB"));
  EXPECT_THAT(first.err, HasSubstr("Error: 下载任务包含失败记录，请查看错误信息和重试清单\n"));
  EXPECT_EQ(history()[0]["summary"], "success=1 failed=1 exists=0");

  // A second fake has counters of its own, so the zero metadata requests checked below can only
  // speak of the retry and not of the first run.
  auto healthy = FakeStreetView::start();
  // The inline value is no panorama of the first run. With --retry-failed the list comes from the
  // failures recorded in the output folder, so the folder must be the same as before, and one
  // source panorama is reported.
  auto retry = run("retry", {"download", "--inline", "ignored", "-o", out_dir(), "--zoom", "1", "--retry-failed"},
                   environment(*healthy));
  EXPECT_EQ(retry.code, 0) << retry.err;
  EXPECT_THAT(retry.out, HasSubstr("source panoids: 1\n"));
  EXPECT_THAT(retry.out, HasSubstr("done state=completed success=1 failed=0 "));
  EXPECT_EQ(healthy->metadata_requests("AAAAAAAAAAAAAAAAAAAAAA"), 0u);
  EXPECT_EQ(history().size(), 2u);

  // No input is given at all, and the category matches no failure. The command must end with an
  // error that names the filter, rather than count an empty list as a success.
  auto mismatch = run("mismatch", {"download", "-o", out_dir(), "--retry-failed", "--categories", "nothing"},
                      environment(*healthy));
  EXPECT_EQ(mismatch.code, 1);
  EXPECT_THAT(mismatch.err, HasSubstr("Error: no failed panoids matched the retry filters for categories [nothing]"));
}

TEST_F(GarvikTui, CtrlCCancelsWithASummaryAndResumeFinishes) {
  // The delay on the replies stretches the run: 30 panoramas are listed and the signal goes out
  // after the third request, so there is work left to cancel and later to resume.
  auto slow = FakeStreetView::start({.port = 0, .latency = 30ms});
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the program reads it.
  std::ofstream(dir_ / "ids.txt") << ids(30);
  const std::vector<std::string> args = {"download", "-i", (dir_ / "ids.txt").string(), "-o", out_dir(),
                                         "--zoom", "1", "-w", "1"};
  {
    fs::create_directories(dir_ / "cancel");
    // Built directly because run() waits for the end, which leaves no moment to send the signal.
    Program program(dir_ / "cancel", args, environment(*slow));
    // The signal must meet a job that is under way. Sent earlier, it could hit the program while
    // it is still starting, and there would be no cancelled job to look at.
    ASSERT_TRUE(await([&] { return slow->requests() >= 3; }));
    program.signal(SIGINT);
    // Cancelling by Ctrl-C is an orderly end with status 0. Death by the signal would give no
    // status at all, which does not equal 0 either.
    EXPECT_EQ(program.exit_code(), 0) << program.err();
    EXPECT_THAT(program.out(), HasSubstr("done state=cancelled "));
    EXPECT_EQ(history()[0]["state"], "cancelled");
  }
  // The resume repeats the cancelled command word for word and adds one flag, since a checkpoint
  // belongs to one input and one output directory.
  auto resumed = run("resume", [&] {
    auto with = args;
    with.push_back("--resume");
    return with;
  }(), environment(*slow));
  EXPECT_EQ(resumed.code, 0) << resumed.err;
  // The count covers the whole input list of 30 and not just what the cancelled run had left over.
  EXPECT_THAT(resumed.out, HasSubstr("source panoids: 30\n"));
  EXPECT_THAT(resumed.out, HasSubstr("done state=completed "));
  EXPECT_THAT(resumed.out, HasSubstr(" failed=0 "));
  EXPECT_EQ(history().size(), 2u);

  // Neither this input nor this folder has been used before, so there is no checkpoint, and the
  // command must say so instead of starting a fresh download.
  auto none = run("none", {"download", "--inline", "CCCCCCCCCCCCCCCCCCCCCC", "-o", (dir_ / "other").string(),
                           "--resume"},
                  environment(*slow));
  EXPECT_EQ(none.code, 1);
  EXPECT_THAT(none.err, HasSubstr("Error: no resumable checkpoint was found for this input and output directory\n"));
}

// An output folder whose `.garvik` is not a folder: the download fails with the one text that names it, said once
// as the command's error and never as failed records, and the resume refuses it in the same words.
TEST_F(GarvikTui, AnOutputFolderWhoseRecordsFolderIsNotAFolderIsRefusedInOneText) {
  auto fake = FakeStreetView::start();
  const fs::path records = fs::path(out_dir()) / ".garvik";
  // Each function puts one thing at the place of the records folder. The link leads to a real,
  // usable folder, so a program that followed it would find nothing wrong; the check that this
  // folder is still empty catches that.
  const std::pair<std::string, std::function<void()>> cases[] = {
      {"a file", [&] { std::ofstream(records) << "mine"; }},
      {"a link to a folder", [&] { fs::create_directory_symlink(dir_ / "records", records); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(records.c_str(), 0644), 0); }},
  };
  const std::string refusal = records.string() +
                              " is not a plain folder; Garvik keeps this folder's job records and name claims there: "
                              "move it away, or choose another output folder";
  for (const auto& [what, make] : cases) {
    SCOPED_TRACE(what);
    // The output folder is made anew for each case, because the object of the case before would
    // block the next one's creation.
    fs::remove_all(out_dir());
    fs::create_directories(out_dir());
    fs::create_directories(dir_ / "records");
    make();
    const std::vector<std::string> args = {"download", "--inline", "AAAAAAAAAAAAAAAAAAAAAA", "-o", out_dir(),
                                           "--zoom", "1"};
    auto started = run("start", args, environment(*fake));
    EXPECT_EQ(started.code, 1);
    EXPECT_THAT(started.out, HasSubstr("done state=failed success=0 failed=0 "));
    EXPECT_THAT(started.err, ::testing::EndsWith("Error: " + refusal + "\n"));
    // The first and the last place of the text are the same, so it is said once. The check above
    // has already made sure that it is there.
    EXPECT_EQ(started.err.find(refusal), started.err.rfind(refusal)) << started.err;
    EXPECT_THAT(started.err, ::testing::Not(HasSubstr("下载任务包含失败记录")));

    auto with = args;
    with.push_back("--resume");
    auto resumed = run("resume", with, environment(*fake));
    EXPECT_EQ(resumed.code, 1);
    EXPECT_THAT(resumed.err, ::testing::EndsWith("Error: " + refusal + "\n"));
    EXPECT_THAT(resumed.out, ::testing::Not(HasSubstr("done state=")));

    // The one entry is the object the case made. A manifest, a retry list or an image beside it
    // would raise the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(out_dir()), {}), 1);
    EXPECT_TRUE(fs::is_empty(dir_ / "records"));
  }
  // Checked after the loop, so it covers both commands of all cases: the refusal comes before
  // anything is asked of the server.
  EXPECT_EQ(fake->requests(), 0u);
}

// Under a file size limit (ulimit -f, a service manager's limit) the job-end rewrite of a large manifest cannot fit:
// the command must say why rather than die by the limit's signal, and leave the manifest whole with no temporary.
TEST_F(GarvikTui, AManifestPastTheFileSizeLimitIsToldAndLeftWhole) {
  auto fake = FakeStreetView::start();
  // The header has 29 bytes and a row 31 plus the digits of its number, so the 12000 rows make a
  // file of 420919 bytes.
  std::string earlier = "panoid,status,filename,error\n";
  for (int i = 0; i < 12000; ++i) earlier += fmt::format("PanoRow{:06},success,row{}.jpg,\n", i, i);
  write_all(fs::path(out_dir()) / "download_manifest.csv", earlier);
  fs::create_directories(dir_ / "limited");
  // prlimit sets the limit and then runs the command under it. The limit is 420919 + 1000 = 421919
  // bytes for a single file: the manifest already there is below it, and the image fits too, as
  // the run still counts one success. A write past the limit raises SIGXFSZ, which ends a process
  // by default; the error "File too large" is seen only by a program that does not die of it.
  Program program(dir_ / "limited",
                  {fmt::format("--fsize={}", earlier.size() + 1000), GARVIK_PROGRAM, "download", "--inline",
                   "AAAAAAAAAAAAAAAAAAAAAA", "-o", out_dir(), "--zoom", "1"},
                  environment(*fake), "/usr/bin/prlimit");
  const auto code = program.exit_code();
  // An ASSERT, since the value is read below and a program killed by the limit's signal has none.
  ASSERT_TRUE(code.has_value()) << "ended by a signal: " << program.err();
  EXPECT_THAT(program.err(), HasSubstr("failed to write " + out_dir() + "/download_manifest.csv: File too large"));
  // The job completed, but a run whose manifest was left as it was is no success, and says which file and why.
  EXPECT_EQ(*code, 1);
  EXPECT_THAT(program.out(), HasSubstr("done state=completed success=1 failed=0 "));
  EXPECT_THAT(program.out(), HasSubstr("\nmanifest not written: " + out_dir() + "/download_manifest.csv: File too large (os error 27)\n"));
  // The line end in front ties the text to the start of a line. The usual line that names a
  // written manifest must not appear beside the one that says it was not written.
  EXPECT_THAT(program.out(), ::testing::Not(HasSubstr("\nmanifest: ")));
  EXPECT_THAT(program.err(), ::testing::EndsWith("Error: the download ended (state completed), but its record is "
                                                 "incomplete: manifest not written (see above); free space in the "
                                                 "output folder or lift the file size limit, then run the same "
                                                 "download again to write it\n"));
  EXPECT_EQ(history()[0]["state"], "completed");
  // The state still tells how the job went; the missing manifest is added to the summary, so the
  // history shows both.
  EXPECT_EQ(history()[0]["summary"], "success=1 failed=0 exists=0; not written: manifest");
  EXPECT_EQ(read_all(fs::path(out_dir()) / "download_manifest.csv"), earlier);
  // A rewrite that was given up must not leave its half-written temporary in the user's folder.
  for (const auto& entry : fs::directory_iterator(out_dir())) {
    EXPECT_THAT(entry.path().filename().string(), ::testing::Not(HasSubstr("download_manifest.csv.tmp-")));
  }
}

// A present image whose depth map's name holds anything but a regular file (a FIFO, a socket, a folder, a link of
// any kind, a sparse file of gigabytes): the run ends at once with the image existing and its depth map an error
// naming the place; the same kinds at the image's own name are no image, so it is downloaded again in their place.
TEST_F(GarvikTui, HostileKindsAtAPresentImageOrItsDepthMapEndTheRunPromptly) {
  const std::string id = "AAAAAAAAAAAAAAAAAAAAAA";
  auto fake = FakeStreetView::start();
  // One small level is enough here, as the program runs twice for each kind and only file handling
  // is looked at.
  fake->add(garvik::testing::FakePanorama{.panoid = id, .levels = {{512, 256}}});
  // The naming template fixes where the image lies, and with it the depth map beside it, so the
  // test can put other things at exactly these two places.
  const std::vector<std::string> args = {"download",           "-o",   out_dir(), "--inline",          id,
                                         "--depth-maps",       "--source-size-mode", "auto",
                                         "--naming-template", "{panoid}.jpg"};
  // An ASSERT, because the image and depth map of this run are the reference for every comparison
  // below.
  ASSERT_EQ(run("first", args, environment(*fake)).code, 0);
  const fs::path image = fs::path(out_dir()) / (id + ".jpg");
  const fs::path depth = fs::path(out_dir()) / (id + ".depthmap.png");
  const std::string image_bytes = read_all(image);
  const std::string depth_bytes = read_all(depth);
  // These copies are what the links of the loop lead to. They lie outside the output folder and
  // are compared at the end, which shows whether a run wrote through a link.
  fs::create_directories(dir_ / "outside");
  write_all(dir_ / "outside/o.jpg", image_bytes);
  write_all(dir_ / "outside/o.png", depth_bytes);
  const std::string manifest = fs::path(out_dir()) / "download_manifest.csv";
  for (const auto& kind : garvik::testing::hostile_kinds()) {
    SCOPED_TRACE(kind.name);
    fs::remove_all(depth);
    kind.make(depth, dir_ / "outside/o.png");
    auto present = run("depth", args, environment(*fake));
    // A depth map that cannot be read does not fail the panorama: the image counts as existing and
    // the status stays 0. The error is found in the manifest only.
    EXPECT_EQ(present.code, 0) << present.err;
    EXPECT_THAT(present.out, HasSubstr("done state=completed success=0 failed=0 exists=1 "));
    // The sparse file is a regular file, so it passes the check of the kind and is stopped by its
    // size instead. The bound of 2097152 bytes is 2 MiB.
    const std::string told = kind.name == "a large sparse file"
                                 ? " is larger than a depth map can be (2097152 B at most)"
                                 : " is not a regular file; Garvik keeps this folder's depth maps there";
    EXPECT_THAT(read_all(manifest), HasSubstr(told));
    // The real depth map goes back first, so the second half differs from a finished folder in the
    // image alone.
    fs::remove_all(depth);
    write_all(depth, depth_bytes);

    fs::remove_all(image);
    kind.make(image, dir_ / "outside/o.jpg");
    auto again = run("image", args, environment(*fake));
    // A folder is the one kind that a finished image does not replace, so the panorama fails
    // there. For the others, the new file must equal the first run's image byte for byte.
    if (kind.name == "a folder") {
      EXPECT_THAT(again.out, HasSubstr("done state=completed success=0 failed=1 exists=0 "));
    } else {
      EXPECT_EQ(again.code, 0) << again.err;
      EXPECT_THAT(again.out, HasSubstr("done state=completed success=1 failed=0 exists=0 "));
      EXPECT_EQ(read_all(image), image_bytes);
    }
    // Puts the folder back as the first run left it, so the next kind again meets a present image
    // with its depth map.
    fs::remove_all(image);
    write_all(image, image_bytes);
  }
  EXPECT_EQ(read_all(dir_ / "outside/o.jpg"), image_bytes);
  EXPECT_EQ(read_all(dir_ / "outside/o.png"), depth_bytes);
}

TEST_F(GarvikTui, TimeLimitCancelsAndReportsTheTiming) {
  auto slow = FakeStreetView::start({.port = 0, .latency = 30ms});
  // The ids come inline, separated by line ends. The limit of 1 ms is far below the 30 ms the fake
  // takes for a reply, so it runs out before 20 panoramas can be done.
  auto result = run("limit", {"download", "--inline", ids(20), "-o", out_dir(), "--zoom", "1", "-w", "1",
                              "--cancel-after-ms", "1"},
                    environment(*slow));
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("done state=cancelled "));
  EXPECT_THAT(result.out, HasSubstr("cancel_timing requested_at_millis="));
  // Right after the equals sign, a minus would mean a negative time and a dash a missing one.
  // Neither may be printed after a real cancel.
  EXPECT_THAT(result.out, ::testing::Not(HasSubstr("latency_millis=-")));
}

}  // namespace
