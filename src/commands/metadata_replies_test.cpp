// The page reads the metadata program's replies by the records of protocol/metadata_views.h, and writes its
// requests by those of protocol/metadata_requests.h, which garvik never checks at run time (it passes both
// through). Here the real program answers one request of each kind the page sends: each request must read as its
// action's record, and each reply as its record with the keys the page looks at filled: most of those keys are
// optional, so a key the program renamed would otherwise read as merely absent.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/mapillary/metadata_session.h"
#include "core/testing/temp_dir.h"
#include "protocol/metadata_actions.h"

namespace garvik::commands {
namespace {

namespace json = platform::json;
using core::mapillary::final_metadata_progress;
using core::mapillary::MetadataSessionHooks;
using core::mapillary::run_metadata_session;
using platform::process::FixedEnvironment;

// A request the program answers reads as the record the page's contract gives its action.
void expect_request_fits(const json::Value& request) {
  // The action is only known at run time, while each record is a compile-time type, so the search
  // below walks the field table and picks the type whose key matches.
  const std::string action = request.at("action").get<std::string>();
  bool found = false;
  // Each field has a type of its own, hence the generic lambda. Fields of other actions return
  // early, so only the matching record is read against the request, and `found` tells an action
  // without a record from a request that does not fit its record.
  json::for_each_field<protocol::MetadataRequests>([&](const auto& field) {
    using Request = typename std::remove_cvref_t<decltype(field)>::member_type;
    if (field.key != action) return;
    found = true;
    auto read = json::read<Request>(request);
    // gtest evaluates the streamed text only when the check fails, so error() is not asked of a
    // successful read.
    EXPECT_TRUE(read) << action << ": " << read.error().message();
  });
  EXPECT_TRUE(found) << "no request record for " << action;
}

// The record's keys in the order for_each_field visits them. No value of R is needed: the keys
// belong to the type's description.
template <class R>
std::vector<std::string_view> keys_of() {
  std::vector<std::string_view> keys;
  json::for_each_field<R>([&](const auto& field) { keys.push_back(field.key); });
  return keys;
}

// The page types an action by both maps: an action missing from one could be sent untyped or read as nothing, and
// one garvik lets through but the maps lack could not be sent from the page at all.
TEST(MetadataRequestsTest, EveryActionHasARequestAndAReply) {
  // Compares vectors, so the two maps must agree in the order of their actions as well as in their
  // names.
  EXPECT_EQ(keys_of<protocol::MetadataRequests>(), keys_of<protocol::MetadataReplies>());
  const auto typed = keys_of<protocol::MetadataRequests>();
  const auto actions = core::mapillary::metadata_actions();
  // Sets, because garvik's own list may come in another order; only the names have to match.
  EXPECT_EQ(std::set<std::string_view>(typed.begin(), typed.end()),
            std::set<std::string_view>(actions.begin(), actions.end()));
}

// Runs the real program once per ask() and keeps the raw JSON beside the typed reply. last_ is
// replaced by each answered call, while progress_ is not cleared and grows over the whole test.
class MetadataRepliesTest : public garvik::testing::TempDirTest {
 protected:
  // The program's reply to `request`, read as `Reply`; the progress it reported meanwhile goes to progress_.
  template <class Reply>
  Reply ask(json::Value request) {
    FixedEnvironment env{{"GARVIK_MAPILLARY_PYTHON", GARVIK_PYTHON}};
    MetadataSessionHooks hooks;
    hooks.progress = [this](json::Value value) { progress_.push_back(std::move(value)); };
    // The text is taken, and the request checked, before the call below moves the request away;
    // the failure messages still need it afterwards.
    const std::string shown = request.dump();
    expect_request_fits(request);
    auto reply = run_metadata_session(std::move(request), platform::sync::CancelFlag{}, hooks, env);
    EXPECT_TRUE(reply) << shown << ": " << reply.error().message();
    // gtest's ASSERT macros need a function that returns void, so a failure is noted with EXPECT
    // and the caller goes on with an empty record. last_ then still holds the reply of an earlier
    // call.
    if (!reply) return Reply{};
    // Kept before the typed read, so the raw reply is at hand even when it does not fit its
    // record.
    last_ = *reply;
    auto read = json::read<Reply>(*reply);
    EXPECT_TRUE(read) << shown << ": " << read.error().message() << "\n" << reply->dump();
    return read ? std::move(*read) : Reply{};
  }

  std::vector<json::Value> progress_;
  json::Value last_;
};

// One workspace goes through the whole sequence, because later requests use what earlier replies
// gave: the import names the workspace folder, and the prepared run gives the id under which its
// progress is recorded. Steps can't be reordered freely.
TEST_F(MetadataRepliesTest, EachActionsReplyReadsAsTheRecordThePageReadsItBy) {
  // The two rows are chosen for the counts below: the first is dated and the second has an empty
  // timestamp, and their latitudes 47.1 and 47.2 lie on either side of the 47.15 used by the
  // filter.
  const std::string csv = put("in.csv",
                              "Panoid,Lat,Lng,timestamp\n"
                              "AbCdEfGhIjK,47.1,8.5,2021-05-01\n"
                              "XyZ_0123456,47.2,8.6,\n")
                              .string();
  // A GeoJSON ring is closed, so its four corners take five positions, the last equal to the
  // first, each written longitude first. The square surrounds the first row's point (8.5, 47.1).
  const std::string shape =
      put("square.geojson",
          R"({"type":"Polygon","coordinates":[[[8.49,47.09],[8.51,47.09],[8.51,47.11],[8.49,47.11],[8.49,47.09]]]})")
          .string();

  auto operations = ask<protocol::MetadataOperations>({{"action", "operations"}, {"provider", "google"}});
  ASSERT_FALSE(operations.operations.empty());
  // Not every field has to carry a minimum, so the flag gathers over all operations and one field
  // with a minimum is enough.
  bool limited = false;
  for (const auto& operation : operations.operations) {
    EXPECT_EQ(operation.label.size(), 4U) << operation.name;
    EXPECT_TRUE(operation.description.has_value()) << operation.name;
    for (const auto& field : operation.fields) limited = limited || field.min.has_value();
  }
  EXPECT_TRUE(limited) << "no operation field carries its minimum";

  auto columns = ask<protocol::MetadataFileColumns>(
      {{"action", "session_file_columns"}, {"workspaceDir", dir_.string()}, {"path", csv}});
  // The header line of in.csv, in its own order and spelling.
  EXPECT_EQ(columns.columns, (std::vector<std::string>{"Panoid", "Lat", "Lng", "timestamp"}));

  // No workspace exists yet: the request leaves workspaceDir empty and names a parent folder, and
  // the reply tells where the workspace was made.
  auto imported = ask<protocol::MetadataSession>({{"action", "session_import"},
                                                  {"workspaceDir", ""},
                                                  {"parentDir", dir_.string()},
                                                  {"name", "Imp"},
                                                  {"provider", "google"},
                                                  {"inputPaths", {csv}}});
  const std::string workspace = imported.workspace_dir;
  // Fatal, since nearly every request below is sent to this folder.
  ASSERT_FALSE(workspace.empty());
  EXPECT_EQ(imported.summary.count, 2U);
  EXPECT_EQ(imported.summary.unique_images, 2U);
  // The second row, with its empty timestamp. The time range checked next can therefore come from
  // the first row alone.
  EXPECT_EQ(imported.summary.missing_dates, 1U);
  ASSERT_TRUE(imported.summary.time_range);
  EXPECT_FALSE(imported.summary.time_range->start.empty());
  EXPECT_EQ(imported.manifest.name, "Imp");
  EXPECT_EQ(imported.manifest.provider, "google");
  // ASSERT where the next lines look inside an optional or take front() of a list: going on after
  // a failure would read a value that is not there.
  ASSERT_TRUE(imported.manifest.raw_revisions);
  ASSERT_EQ(imported.manifest.raw_revisions->size(), 1U);
  EXPECT_EQ(imported.manifest.raw_revisions->front().count, 2U);
  ASSERT_TRUE(imported.manifest.source);
  EXPECT_EQ(imported.manifest.source->kind, "import");
  EXPECT_EQ(imported.page.total_rows, 2U);
  EXPECT_EQ(imported.page.rows.size(), 2U);
  ASSERT_FALSE(imported.fields.empty());
  EXPECT_TRUE(imported.fields.front().present.has_value());
  EXPECT_TRUE(imported.fields.front().examples.has_value());
  // The progress of a session reads as the page's record too.
  ASSERT_FALSE(progress_.empty());
  // progress_ has gathered since the first ask(), so whatever the operations and columns requests
  // reported is read here too.
  for (const auto& value : progress_) {
    auto progress = json::read<protocol::MetadataProgress>(value);
    ASSERT_TRUE(progress) << value.dump();
    EXPECT_TRUE(progress->stage.has_value()) << value.dump();
  }
  // last_ is still the import's reply at this point. The check has to stay ahead of the next
  // ask(), which would replace it.
  auto final_progress = json::read<protocol::MetadataProgress>(final_metadata_progress(last_));
  ASSERT_TRUE(final_progress);
  EXPECT_EQ(final_progress->images, 2U);

  auto inspected = ask<protocol::MetadataSession>(
      {{"action", "session_inspect"}, {"workspaceDir", workspace}, {"operationModules", json::Value::array()}});
  EXPECT_TRUE(inspected.operations.has_value());

  auto shape_loaded = ask<protocol::MetadataShapeLoaded>(
      {{"action", "session_shape_load"}, {"workspaceDir", workspace}, {"path", shape}});
  EXPECT_FALSE(shape_loaded.shape_path.empty());

  // The outer braces make a list of one step, and its conditions are again a list of one object.
  // Of the two rows only latitude 47.2 is above 47.15, so the filter leaves one of two.
  const json::Value north = {{{"name", "filter_by_conditions"},
                              {"conditions", {{{"key", "latitude"}, {"op", ">"}, {"value", "47.15"}, {"logic", "and"}}}}}};
  auto preview = ask<protocol::MetadataPreview>({{"action", "session_preview"},
                                                 {"workspaceDir", workspace},
                                                 {"revision", "raw"},
                                                 {"operationModules", json::Value::array()},
                                                 {"steps", north}});
  EXPECT_EQ(preview.before, 2U);
  EXPECT_EQ(preview.after, 1U);
  ASSERT_EQ(preview.hit_points.size(), 1U);
  // Index 0 is the longitude: 8.6 belongs to the row at latitude 47.2, which shows both the order
  // within a point and that the right row was kept.
  EXPECT_EQ(preview.hit_points.front()[0], 8.6);
  EXPECT_TRUE(preview.elapsed_ms.has_value());

  auto processed = ask<protocol::MetadataSession>({{"action", "session_process"},
                                                   {"workspaceDir", workspace},
                                                   {"revision", "raw"},
                                                   {"name", "north"},
                                                   {"operationModules", json::Value::array()},
                                                   {"steps", north}});
  ASSERT_TRUE(processed.manifest.revisions);
  // One revision after a preview and a process with the same steps: the preview stored none.
  ASSERT_EQ(processed.manifest.revisions->size(), 1U);
  EXPECT_EQ(processed.manifest.revisions->front().name, "north");

  // The null downloadId stands for a run that has no id yet; the reply supplies one.
  auto prepared = ask<protocol::MetadataPreparedSession>({{"action", "session_prepare_download"},
                                                          {"workspaceDir", workspace},
                                                          {"downloadId", nullptr},
                                                          {"revision", "raw"},
                                                          {"name", "run 1"},
                                                          {"mode", "local"},
                                                          {"serverUrl", ""},
                                                          {"config", json::Value::object()}});
  const protocol::PreparedDownload& download = prepared.download;
  EXPECT_FALSE(download.id.empty());
  EXPECT_TRUE(download.input_path && download.output_dir && download.image_subdir) << last_.dump();
  EXPECT_FALSE(download.metadata_file) << "a Street View run has no metadata file";
  EXPECT_EQ(download.name, "run 1");

  // The first of two records for the same run. It alone sends the job id; the second leaves out
  // jobId, mode and serverUrl, so finding them in the entry afterwards shows that a later record
  // keeps what it does not mention.
  ask<protocol::MetadataSession>({{"action", "session_record_download"},
                                  {"workspaceDir", workspace},
                                  {"downloadId", download.id},
                                  {"jobId", "job-1"},
                                  {"state", "running"},
                                  {"mode", "local"},
                                  {"serverUrl", ""}});
  auto recorded = ask<protocol::MetadataSession>({{"action", "session_record_download"},
                                                  {"workspaceDir", workspace},
                                                  {"downloadId", download.id},
                                                  {"state", "completed_with_errors"},
                                                  {"snapshot", {{"state", "completed_with_errors"}, {"success", 1}, {"failed", 1}}}});
  ASSERT_TRUE(recorded.manifest.downloads);
  // Preparing and recording twice under one id leaves a single entry.
  ASSERT_EQ(recorded.manifest.downloads->size(), 1U);
  const protocol::MetadataDownloadEntry& entry = recorded.manifest.downloads->front();
  EXPECT_EQ(entry.id, download.id);
  EXPECT_EQ(entry.name, "run 1");
  // The run was asked for with the revision "raw", but the entry holds the id of the raw revision
  // made by the import.
  EXPECT_EQ(entry.revision, imported.manifest.raw_revisions->front().id);
  EXPECT_EQ(entry.mode, "local");
  EXPECT_EQ(entry.state, "completed_with_errors");
  EXPECT_EQ(entry.job_id, "job-1");
  EXPECT_EQ(entry.server_url, "");
  ASSERT_TRUE(entry.snapshot);
  EXPECT_EQ(entry.snapshot->at("success"), 1);
  EXPECT_TRUE(entry.created_at_millis.has_value());

  // Exports straight from the csv file into the test's folder, without the workspace used above.
  auto exported = ask<protocol::MetadataQuickResult>({{"action", "quick_export"},
                                                      {"workspaceDir", dir_.string()},
                                                      {"provider", "google"},
                                                      {"inputPaths", {csv}},
                                                      {"outputPath", (dir_ / "out.json").string()}});
  EXPECT_EQ(exported.count, 2U);
  EXPECT_EQ(exported.output_path, (dir_ / "out.json").string());
}

}  // namespace
}  // namespace garvik::commands
