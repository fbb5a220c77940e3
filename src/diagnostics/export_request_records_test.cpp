/*
 * Checks both directions of the record tables: reading JSON into a request, and writing records as
 * text. The reading tests start from a minimal valid request, change one member at a time, and
 * compare either "ok" or the exact error message, so a change of wording in the JSON layer shows
 * up here. A second reading test looks at the values that arrive, and the last test pins the
 * written text, including member order, nulls and number forms.
 */
#include "diagnostics/export_request_records.h"

#include <limits>

#include <gtest/gtest.h>

namespace garvik::diagnostics {
namespace {

using json::Value;

// All five lists are spelled out because the reader insists on each, even when empty.
constexpr std::string_view empty_files =
    R"({"logs":[],"manifests":[],"checkpoints":[],"runSummaries":[],"failedLists":[]})";
// No service member is optional, so all are given; the empty buildId and warnings count as
// present.
constexpr std::string_view service =
    R"({"reachable":true,"healthOk":true,"versionOk":false,"name":"c","version":"1","buildId":"",)"
    R"("features":["area-metadata"],"areaMetadataSupported":true,"warnings":[]})";
// The three optional times are left out, so accepting this job also shows that they may be absent.
constexpr std::string_view job =
    R"({"jobId":"j","kind":"area","state":"running","stage":"tiles","total":3,"queued":1,"completed":2,)"
    R"("success":2,"exists":0,"failed":0,"noStreetview":0,"noMetadata":0,"bytesWritten":10,"bytesPerSecond":5,)"
    R"("imagesPerMinute":1.5,"inFlightWorkers":1,"outputDirPresent":true,"manifestPathPresent":false,)"
    R"("checkpointPathPresent":false,"recentErrors":["x"]})";

// The minimal request, with one member replaced or (given no value) removed.
std::string request(std::string_view key = "", std::string_view replacement = "") {
  // Starts without service, the one member that may be missing; files is added on the next line.
  Value v = Value::parse(R"({"jobs":[],"recentErrors":[],"hiddenServerUrls":[],"uiContext":null})");
  v["files"] = Value::parse(empty_files);
  if (!key.empty()) {
    // An empty text is not a JSON value, so it is free to mean removal. A null member is asked for
    // with the text "null".
    if (replacement.empty()) {
      v.erase(std::string(key));
    } else {
      // Assigning by key also adds a member that was not there, which is how service and the
      // unknown "surprise" get in.
      v[std::string(key)] = Value::parse(replacement);
    }
  }
  return v.dump();
}

// Folds both outcomes into one string, so a table row needs a single expected text.
std::string read_result(std::string_view text) {
  auto r = deserialize_diagnostics_export_request(Value::parse(text));
  return r ? "ok" : r.error().message();
}

TEST(DiagnosticsExportRequestReading, FormsAndErrors) {
  // Built by erasing from the valid service, so the missing member is the only thing wrong with
  // it.
  Value service_without_warnings = Value::parse(service);
  service_without_warnings.erase("warnings");
  // Valid forms come first, then missing members, wrong types and number ranges, and finally the
  // array form. The jobs rows with a bad number also lack nearly every required member, yet the
  // bad number is what gets reported: members that are present are checked before missing ones.
  // With both jobs and files absent, the message names jobs, the earlier in declared order.
  struct Case {
    std::string json;
    std::string_view result;
  } cases[] = {
      {request(), "ok"},
      {request("service", "null"), "ok"},
      {request("service", service), "ok"},
      {request("jobs", "[" + std::string(job) + "]"), "ok"},
      {request("uiContext", R"({"view":"download","extra":[1,{"b":2,"a":null}]})"), "ok"},
      {request("surprise", R"({"anything":[true]})"), "ok"},
      {request("uiContext"), "missing field `uiContext`"},
      {R"({"recentErrors":[],"hiddenServerUrls":[],"uiContext":null})", "missing field `jobs`"},
      {request("service", service_without_warnings.dump()), "missing field `warnings`"},
      {request("files", R"("none")"), "invalid type: string \"none\", expected struct DiagnosticsFiles"},
      {request("files", R"({"logs":[],"manifests":[],"checkpoints":[],"runSummaries":[]})"),
       "missing field `failedLists`"},
      {request("jobs", R"([{"total":-1}])"), "invalid value: integer `-1`, expected u64"},
      {request("jobs", R"([{"total":1.5}])"), "invalid type: floating point `1.5`, expected u64"},
      {request("jobs", R"([{"startedAtMillis":9223372036854775808}])"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {request("recentErrors", R"([{"source":"download"}])"), "missing field `message`"},
      {request("recentErrors", R"([["service","down"]])"),
       "invalid length 2, expected struct DiagnosticsError with 3 elements"},
      {request("hiddenServerUrls", R"(["http://h", 1])"), "invalid type: integer `1`, expected a string"},
      {R"([null,[],[],{"logs":[],"manifests":[],"checkpoints":[],"runSummaries":[],"failedLists":[]},[],{"a":1}])",
       "ok"},
      {R"([null,[],[],{"logs":[],"manifests":[],"checkpoints":[],"runSummaries":[],"failedLists":[]},[]])",
       "invalid length 5, expected struct DiagnosticsExportRequest with 6 elements"},
      {"null", "invalid type: null, expected struct DiagnosticsExportRequest"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_result(c.json), c.result) << c.json;
}

TEST(DiagnosticsExportRequestReading, ValuesAsReceived) {
  // The keys are sent as z, then a, so that the check below can tell sorted order from order of
  // arrival.
  auto r = deserialize_diagnostics_export_request(Value::parse(request("uiContext", R"({"z":[1.0,-2],"a":{}})")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->service, std::nullopt);
  // Keys come back ascending, while list order stays and 1.0 keeps its fraction instead of turning
  // into 1.
  EXPECT_EQ(json::write_compact(r->ui_context), R"({"a":{},"z":[1.0,-2]})");

  auto null_context = deserialize_diagnostics_export_request(Value::parse(request()));
  ASSERT_TRUE(null_context);
  EXPECT_TRUE(null_context->ui_context.is_null());

  auto with_job = deserialize_diagnostics_export_request(Value::parse(request("jobs", "[" + std::string(job) + "]")));
  ASSERT_TRUE(with_job);
  ASSERT_EQ(with_job->jobs.size(), 1u);
  // The job text holds the integer 5, which a double member accepts.
  EXPECT_EQ(with_job->jobs[0].bytes_per_second, 5.0);
  EXPECT_EQ(with_job->jobs[0].started_at_millis, std::nullopt);

  // Optional entries count towards the array length: four elements pass, three are too few
  // although the last two may be null, and five get a different message.
  struct RefCase {
    std::string_view json, result;
  } refs[] = {
      {R"(["manifest","/o/download_manifest.csv",null,null])", "ok"},
      {R"(["manifest","/o/download_manifest.csv",null])", "invalid length 3, expected struct DiagnosticsFileRef with 4 elements"},
      {R"(["manifest","/o/download_manifest.csv",null,null,1])", "invalid length 5, expected fewer elements in array"},
      {R"({"label":"l","pathHint":"p","sizeBytes":-1})", "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : refs) {
    // Puts the reference into the logs list of an otherwise empty files object, so its error has
    // to travel up through two enclosing records.
    auto files = request("files", R"({"logs":[)" + std::string(c.json) +
                                      R"(],"manifests":[],"checkpoints":[],"runSummaries":[],"failedLists":[]})");
    EXPECT_EQ(read_result(files), c.result) << c.json;
  }
}

TEST(DiagnosticsRecordsText, PrettyInDeclaredOrderWithNulls) {
  DiagnosticsJobSummary summary;
  summary.job_id = "j";
  summary.bytes_per_second = 5;
  // NaN cannot be expressed in JSON; the check further down expects null in its place.
  summary.images_per_minute = std::numeric_limits<double>::quiet_NaN();
  summary.recent_errors = {"boom"};
  std::string text = json::write_pretty(summary);
  // Members never set still appear: empty texts as "", unset times as null and counts as 0.
  EXPECT_TRUE(text.starts_with("{\n  \"jobId\": \"j\",\n  \"kind\": \"\",\n  \"state\": \"\",\n  \"stage\": \"\",\n"
                               "  \"startedAtMillis\": null,\n  \"finishedAtMillis\": null,\n  \"total\": 0,\n"))
      << text;
  // A whole double keeps its ".0", so 5 is written as 5.0.
  EXPECT_NE(text.find("  \"bytesPerSecond\": 5.0,\n  \"imagesPerMinute\": null,\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("  \"checkpointPathPresent\": false,\n  \"recentErrors\": [\n    \"boom\"\n  ]\n}")) << text;

  EXPECT_EQ(json::write_pretty(DiagnosticsError{"service", "down", std::nullopt}),
            "{\n  \"source\": \"service\",\n  \"message\": \"down\",\n  \"timestampMillis\": null\n}");
  DiagnosticsFiles files;
  // The negative time shows that the signed member is written as it is.
  files.manifests = {{"manifest", "%USERPROFILE%/o/m.csv", 12, -1}};
  // An empty list stays on one line as [], while a filled one puts each element on lines of its
  // own, two blanks deeper per level.
  EXPECT_EQ(json::write_pretty(files),
            "{\n  \"logs\": [],\n  \"manifests\": [\n    {\n      \"label\": \"manifest\",\n"
            "      \"pathHint\": \"%USERPROFILE%/o/m.csv\",\n      \"sizeBytes\": 12,\n"
            "      \"modifiedAtMillis\": -1\n    }\n  ],\n  \"checkpoints\": [],\n  \"runSummaries\": [],\n"
            "  \"failedLists\": []\n}");
  // Initialised by position, so the values follow the declared order: reachable and healthOk true,
  // versionOk false.
  EXPECT_EQ(json::write_compact(DiagnosticsService{true, true, false, "n", "v", "", {"f"}, false, {}}),
            R"({"reachable":true,"healthOk":true,"versionOk":false,"name":"n","version":"v","buildId":"",)"
            R"("features":["f"],"areaMetadataSupported":false,"warnings":[]})");
}

}  // namespace
}  // namespace garvik::diagnostics
