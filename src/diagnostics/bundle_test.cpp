/*
 * Runs whole exports against a temporary home and data folder with a fixed clock, then compares
 * the reply and the written file with exact expectations. The fixture's run helper supplies the
 * environment, application record and time, and returns the reply as a JSON value, so the tests
 * check the key names as well. A last test reads the environment facts directly, without an
 * export.
 */
#include "diagnostics/bundle.h"

#include <regex>

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"
#include "platform/fs/file.h"

namespace garvik::diagnostics {
namespace {

namespace fs = std::filesystem;
using json::Value;
using platform::process::FixedEnvironment;
using namespace std::chrono;

// This instant is 2026-12-13 21:05:40.123 UTC. The milliseconds appear in generatedAt but not in
// the file name, so stamp must be changed together with this value.
const system_clock::time_point export_time = system_clock::time_point{seconds(1'797'195'940)} + milliseconds(123);
constexpr std::string_view stamp = "20261213-210540";

// Has no service key, which the bundle then shows as null. uiContext has to be present even when
// it is null: leaving it out makes the request invalid.
Value empty_request() {
  return Value::parse(R"({"jobs":[],"recentErrors":[],"hiddenServerUrls":[],"uiContext":null,)"
                      R"("files":{"logs":[],"manifests":[],"checkpoints":[],"runSummaries":[],"failedLists":[]}})");
}

class DiagnosticsExport : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Neither LANG nor its alternatives are set, which is why the expected bundle has a null
    // locale whatever the machine's own settings are.
    environment_ = {{"HOME", (dir_ / "home").native()}, {"XDG_DATA_HOME", (dir_ / "data").native()}};
  }
  std::expected<Value, Error> run(const Value& request, std::span<const core::JobStatus> jobs = {}) {
    const ExportContext context{environment_, {"Garvike", "0.4.2", ""}, [] { return export_time; }};
    auto reply = export_diagnostics_bundle(request, jobs, context);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return platform::json::to_value(*reply);
  }
  fs::path folder() const { return dir_ / "data/Garvik/diagnostics"; }
  std::size_t files_in_folder() const {
    std::size_t n = 0;
    std::error_code ec;
    // A folder that is absent, or is really a file, sets the error code and ends the loop at once,
    // so it counts as 0 instead of throwing.
    for (auto it = fs::directory_iterator(folder(), ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }

  FixedEnvironment environment_;
};

TEST_F(DiagnosticsExport, EmptyRequestWritesTheWholeBundleAndAnswersWhereItWent) {
  auto reply = run(empty_request());
  ASSERT_TRUE(reply) << reply.error().message();
  const fs::path path = folder() / fmt::format("garvik-diagnostics-{}.json", stamp);
  EXPECT_EQ(*reply, (Value{{"path", path.native()},
                           {"redaction", {{"applied", false}, {"rules", Value::array()},
                                          {"userHomePlaceholder", "%USERPROFILE%"}}},
                           {"summary", "Garvik diagnostics 0.4.2 | jobs: 0 | errors: 0 | redaction: none"}}));

  // The processor count depends on the machine, so it is replaced by N before the comparison. The
  // pattern accepts only a number from 1 up; a count of 0 or null stays in the text and fails the
  // test. An unreadable file becomes an empty text and fails as well.
  const std::string text = std::regex_replace(platform::fs::read_file(path).value_or(""),
                                              std::regex(R"("cpuCount": [1-9][0-9]*)"), R"("cpuCount": N)");
  EXPECT_EQ(text,
            "{\n  \"bundle\": {\n    \"schemaVersion\": 1,\n    \"generatedAt\": \"2026-12-13T21:05:40.123+00:00\",\n"
            "    \"app\": {\n      \"name\": \"Garvike\",\n      \"version\": \"0.4.2\",\n      \"buildId\": \"\"\n    },\n"
            "    \"environment\": {\n      \"os\": \"linux\",\n      \"arch\": \"x86_64\",\n      \"family\": \"unix\",\n"
            "      \"cpuCount\": N,\n      \"memoryBytes\": null,\n      \"locale\": null\n    },\n"
            "    \"service\": null,\n    \"jobs\": [],\n    \"recentErrors\": [],\n"
            "    \"files\": {\n      \"logs\": [],\n      \"manifests\": [],\n      \"checkpoints\": [],\n"
            "      \"runSummaries\": [],\n      \"failedLists\": []\n    },\n"
            "    \"redaction\": {\n      \"applied\": false,\n      \"rules\": [],\n"
            "      \"userHomePlaceholder\": \"%USERPROFILE%\"\n    }\n  },\n  \"uiContext\": null\n}");
}

// Gives the request one job and one error and adds two server jobs with two errors each, hence 1 +
// 2 = 3 jobs and 1 + 2 * 2 = 5 errors in the summary. All three redaction rules expected below
// have something to hide: a token, a server URL and the home folder.
TEST_F(DiagnosticsExport, ServerFactsFollowTheRequestsAndTheBundleNamesWhatWasHidden) {
  const std::string home = (dir_ / "home").native();
  Value request = empty_request();
  request["jobs"] = Value::parse(
      R"([{"jobId":"area-1","kind":"area","state":"running","stage":"tiles","total":3,"queued":1,"completed":2,)"
      R"("success":2,"exists":0,"failed":0,"noStreetview":0,"noMetadata":0,"bytesWritten":0,"bytesPerSecond":0,)"
      R"("imagesPerMinute":0,"inFlightWorkers":0,"outputDirPresent":false,"manifestPathPresent":false,)"
      R"("checkpointPathPresent":false,"recentErrors":[]}])");
  request["recentErrors"] = Value::parse(R"([{"source":"service","message":"down at http://10.0.0.5:8787/health"}])");
  // The blanks around the URL must not keep it from matching the error message, and the empty
  // entry must do no harm.
  request["hiddenServerUrls"] = {" http://10.0.0.5:8787 ", ""};
  // The keys are out of order on purpose of the check below, which expects activeView first. The
  // token is a number, yet it must come out as the string [REDACTED].
  request["uiContext"] = {{"recentTaskCount", 1},
                          {"language", "中文"},
                          {"config", {{"outputDir", home + "/out"}, {"token", 5}}},
                          {"activeView", "download"}};

  std::vector<core::JobStatus> jobs(2);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    jobs[i].id = fmt::format("job{}", i);
    jobs[i].output_dir = home + "/out";
    jobs[i].recent_errors = {"e1", "e2"};
  }
  auto reply = run(request, jobs);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ((*reply)["summary"], "Garvik diagnostics 0.4.2 | jobs: 3 | errors: 5 | redaction: applied");

  const std::string text = platform::fs::read_file((*reply)["path"].get<std::string>()).value_or("");
  EXPECT_EQ(text.find("10.0.0.5"), std::string::npos);
  EXPECT_EQ(text.find(home), std::string::npos);
  // The final s matters: the rule name hiddenServerUrl does appear in the written bundle, while
  // the request's list of URLs must not.
  EXPECT_EQ(text.find("hiddenServerUrls"), std::string::npos);
  EXPECT_NE(text.find("\"pathHint\": \"%USERPROFILE%/out/.garvik/tasks/job0.checkpoint.json\""), std::string::npos);
  EXPECT_NE(text.find("\"language\": \"中文\""), std::string::npos);
  EXPECT_NE(text.find("\"uiContext\": {\n    \"activeView\": \"download\",\n    \"config\": {\n"
                      "      \"outputDir\": \"%USERPROFILE%/out\",\n      \"token\": \"[REDACTED]\"\n    },\n"),
            std::string::npos)
      << text;

  const Value file = Value::parse(text);
  const Value& bundle = file["bundle"];
  // The reply and the file must tell the same story about what was hidden.
  EXPECT_EQ(bundle["redaction"], (*reply)["redaction"]);
  EXPECT_EQ(bundle["redaction"]["rules"], Value({"secretField", "hiddenServerUrl", "userHome"}));
  EXPECT_EQ(bundle["redaction"]["applied"], true);
  // The request's own entries come first, then the server's in the order given: job 0 is area-1
  // and job 2 is job1. Among the errors, 0 is the request's, 1 and 2 belong to job0, 3 and 4 to
  // job1.
  EXPECT_EQ(bundle["jobs"][0]["jobId"], "area-1");
  EXPECT_EQ(bundle["jobs"][2]["jobId"], "job1");
  EXPECT_EQ(bundle["recentErrors"][0]["message"], "down at [REDACTED]/health");
  EXPECT_EQ(bundle["recentErrors"][4]["source"], "download:job1");
  // The request listed no run summaries, so both entries come from the server, one for each job.
  EXPECT_EQ(bundle["files"]["runSummaries"].size(), 2u);
}

TEST_F(DiagnosticsExport, FailuresWriteNothing) {
  Value hides_brackets = empty_request();
  // The bundle's empty arrays match this URL and turn into [REDACTED] without quotes, so the final
  // text no longer parses.
  hides_brackets["hiddenServerUrls"] = {"[]"};  // cuts through the text's syntax
  Value missing_context = empty_request();
  missing_context.erase("uiContext");
  struct Case {
    std::string_view name;
    Value request;
    std::function<void()> prepare;
    std::string_view error;  // a prefix
  } cases[] = {
      {"no request", Value(), [] {}, "诊断导出请求无效: invalid type: null, expected struct DiagnosticsExportRequest"},
      {"no uiContext", missing_context, [] {}, "诊断导出请求无效: missing field `uiContext`"},
      {"no data folder", empty_request(), [this] { environment_ = {}; }, "无法解析 Garvik 数据目录"},
      {"a file named diagnostics", empty_request(), [this] { put("data/Garvik/diagnostics", ""); },
       "Not a directory (os error 20)"},
      {"redacted text is no JSON", hides_brackets, [] {}, "expected value"},
  };
  // SetUp runs again for each case to restore the environment that the case without a data folder
  // empties. prepare has to follow it, or its change would be overwritten. Zero files is the right
  // count whether the folder was never made, is a plain file, or was created before the redacted
  // text failed to parse.
  for (auto& c : cases) {
    SetUp();
    c.prepare();
    auto reply = run(c.request);
    ASSERT_FALSE(reply) << c.name;
    EXPECT_TRUE(reply.error().message().starts_with(c.error)) << c.name << ": " << reply.error().message();
    EXPECT_EQ(files_in_folder(), 0u) << c.name;
    TearDown();
  }
}

// With the fixed clock both exports ask for the same name, so the second gets the suffix -1 and
// both files remain.
TEST_F(DiagnosticsExport, AnExportInTheSameSecondKeepsTheEarlierFile) {
  auto first = run(empty_request());
  auto second = run(empty_request());
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["path"], (folder() / fmt::format("garvik-diagnostics-{}.json", stamp)).native());
  EXPECT_EQ((*second)["path"], (folder() / fmt::format("garvik-diagnostics-{}-1.json", stamp)).native());
  EXPECT_EQ(files_in_folder(), 2u);
}

// An empty LANG still wins over LC_ALL, because being set is what counts, while a LANG that is not
// valid UTF-8 is passed over in favour of the next name. With none set the locale is absent.
TEST(DiagnosticsEnvironmentFacts, LocaleOrderAndFixedFacts) {
  struct Case {
    FixedEnvironment environment;
    std::optional<std::string> locale;
  } cases[] = {
      {{{"LC_ALL", "C"}}, "C"},
      {{{"LANG", ""}, {"LC_ALL", "C"}}, ""},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "C"}, {"LANGUAGE", "fr"}}, "de_DE.UTF-8"},
      {{{"LANG", "\xff"}, {"LANGUAGE", "fr"}}, "fr"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    DiagnosticsEnvironment e = diagnostics_environment(c.environment);
    EXPECT_EQ(e.locale, c.locale) << c.locale.value_or("null");
    EXPECT_EQ(e.memory_bytes, std::nullopt);
    // A missing count is read as 0 here, so the test requires the count to be present and at least
    // 1.
    EXPECT_GE(e.cpu_count.value_or(0), 1u);
    EXPECT_EQ(e.os + e.arch + e.family, "linuxx86_64unix");
  }
}

}  // namespace
}  // namespace garvik::diagnostics
