/*
 * Checks the worker records against exact texts in both directions. Requests are built from their
 * defaults, changed in a few members and written, so a moved key or a new default shows as a
 * difference. Replies are read from literals, first good ones whose members are inspected, then
 * bad ones whose full message is compared, position included. Columns count from 1, so editing a
 * literal can shift the number expected beside it.
 */
#include "protocol/worker_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace garvik::protocol {
namespace {

// Returns a marker when the text is accepted, so a row whose bad input has become valid fails with
// a visible "(read)" instead of reaching for an error that is not there.
template <class T>
std::string read_error(std::string_view text) {
  auto record = read_reply<T>(text);
  if (record) return "(read)";
  return record.error().message();
}

// Members left alone show the defaults as they are sent. The spaces around the code and the ü must
// come through untouched, and a double with no fraction keeps its ".0", which tells it from the
// integer fields.
TEST(WorkerRequestRecords, RegisterRequestIsCompactInDeclaredOrder) {
  RegisterRequest request;
  request.pairing_code = " code ";
  request.name = "Büro";
  EXPECT_EQ(json::write_compact(request),
            R"({"providers":["google","mapillary"],"pairingCode":" code ","name":"Büro","version":"0.4.2",)"
            R"("protocolVersion":"p3.2","state":"idle","capacity":{"maxWorkers":1,"maxBytesPerSecond":null},)"
            R"("metrics":{"bytesPerSecond":0,"imagesPerMinute":0.0,"success":0,"failed":0,"lastHeartbeatMillis":0}})");
}

TEST(WorkerRequestRecords, HeartbeatLeavesOutCurrentWhenIdle) {
  HeartbeatRequest idle;
  idle.metrics.images_per_minute = std::numeric_limits<double>::infinity();
  EXPECT_EQ(json::write_compact(idle),
            R"({"version":"0.4.2","protocolVersion":"p3.2","state":"idle","metrics":{"bytesPerSecond":0,)"
            R"("imagesPerMinute":null,"success":0,"failed":0,"lastHeartbeatMillis":0}})");
  HeartbeatRequest running;
  running.state = "running";
  running.current = CurrentTask{"j1", "t1", "p1"};
  running.metrics.images_per_minute = 1.5;
  EXPECT_EQ(json::write_compact(running),
            R"({"version":"0.4.2","protocolVersion":"p3.2","state":"running",)"
            R"("current":{"jobId":"j1","taskId":"t1","panoid":"p1"},"metrics":{"bytesPerSecond":0,)"
            R"("imagesPerMinute":1.5,"success":0,"failed":0,"lastHeartbeatMillis":0}})");
  HeartbeatRequest waiting;
  waiting.idle_reason = "no internet";
  EXPECT_EQ(json::write_compact(waiting),
            R"({"version":"0.4.2","protocolVersion":"p3.2","state":"idle","metrics":{"bytesPerSecond":0,)"
            R"("imagesPerMinute":0.0,"success":0,"failed":0,"lastHeartbeatMillis":0},"idleReason":"no internet"})");
}

TEST(WorkerRequestRecords, TaskResultOfAMockAndOfARow) {
  TaskResult mock;
  EXPECT_EQ(json::write_compact(mock),
            R"({"status":"success","bytesWritten":0,"outputPath":"","artifacts":[],"error":"",)"
            R"("startedAtMillis":0,"finishedAtMillis":0,"metrics":{"bytesPerSecond":0,"imagesPerMinute":0.0,)"
            R"("success":0,"failed":0,"lastHeartbeatMillis":0},"row":null})");
  TaskResult real;
  real.row = core::ManifestRow{};
  real.row->schema_version = 1;
  real.row->zoom = "3";
  const std::string text = json::write_compact(real);
  EXPECT_NE(text.find(R"("schemaVersion":1,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("zoom":"3",)"), std::string::npos) << text;
  // The result's own error is followed by a comma, so this match with a closing brace can only
  // come from the row, whose last key is error as well.
  EXPECT_NE(text.find(R"("error":""})"), std::string::npos) << text;
}

// In this form metrics is sorted too: failed comes before imagesPerMinute, while a metrics record
// written directly has imagesPerMinute second and failed fourth.
TEST(WorkerRequestRecords, FailureReportKeysInByteOrder) {
  WorkerMetrics metrics;
  metrics.failed = 2;
  metrics.images_per_minute = std::nan("");
  EXPECT_EQ(json::write_compact(task_failure_report("boom", metrics)),
            R"({"artifacts":[],"bytesWritten":0,"error":"boom","finishedAtMillis":0,"metrics":{"bytesPerSecond":0,)"
            R"("failed":2,"imagesPerMinute":null,"lastHeartbeatMillis":0,"success":0},"outputPath":"",)"
            R"("startedAtMillis":0,"status":"failed"})");
}

TEST(WorkerReplyRecords, RegisterResponse) {
  // Whitespace around the body and an unknown key with nested content are both passed over, and
  // the placeholder in the result path is kept.
  auto reply = read_reply<RegisterResponse>(
      R"( {"extra":[{"x":null}],"nodeId":"node_a","nodeToken":"tok","endpoints":{"heartbeat":"/h","lease":"/l",)"
      R"("result":"/r/{taskId}"},"compatibility":{"protocolVersion":"p3.2"}} )");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->node_id, "node_a");
  EXPECT_EQ(reply->endpoints.result, "/r/{taskId}");
  EXPECT_FALSE(reply->compatibility.compatible.has_value());

  // Key names are compared with case, so "NodeId" counts as unknown and nodeId is reported missing
  // at the closing brace, column 14. A fifth array element is reported as trailing characters,
  // just like text after the object.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"nodeId":"n","endpoints":{"heartbeat":"h","lease":"l","result":"r"},"compatibility":["p3.2",true]})",
       "missing field `nodeToken` at line 1 column 99"},
      {R"({"nodeId":"n","nodeId":"m"})", "duplicate field `nodeId` at line 1 column 24"},
      {R"({"nodeId":"n","nodeToken":"t","endpoints":null})",
       "invalid type: null, expected struct WorkerEndpoints at line 1 column 46"},
      {R"(["n","t",["h","l","r"]])", "invalid length 3, expected struct RegisterResponse with 4 elements at line 1 column 23"},
      {R"(["n","t",["h","l","r"],["p",null],1])", "trailing characters at line 1 column 35"},
      {R"({"nodeId":"n","nodeToken":"t","endpoints":["h","l","r"],"compatibility":["p3.2",null]} x)",
       "trailing characters at line 1 column 88"},
      {R"({"NodeId":"n"})", "missing field `nodeId` at line 1 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<RegisterResponse>(c.text), c.error) << c.text;
}

TEST(WorkerReplyRecords, HeartbeatResponse) {
  auto plain = read_reply<HeartbeatResponse>(R"({"controller":{"action":"dance"}})");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->controller.action, "dance");
  EXPECT_TRUE(plain->controllers.empty());

  // One element is enough for the outer record because controllers has a default, and three are
  // enough for the directive because retryAfterMillis has one.
  auto array_form = read_reply<HeartbeatResponse>(R"([["cancel-current-task","j",null]])");
  ASSERT_TRUE(array_form) << array_form.error().message();
  EXPECT_EQ(array_form->controller.job_id, "j");
  EXPECT_FALSE(array_form->controller.task_id.has_value());

  // 1.0 is refused for a u64 although it is whole: the written form of the number counts, not its
  // value.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"controller":{"action":"x"},"controllers":null})",
       "invalid type: null, expected a sequence at line 1 column 47"},
      {R"({"controller":{"action":"x","retryAfterMillis":-1}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 49"},
      {R"({"controller":{"action":"x","retryAfterMillis":1.0}})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 50"},
      {R"({"controller":[]})", "invalid length 0, expected struct ControllerDirective with 4 elements at line 1 column 16"},
      {R"([])", "invalid length 0, expected struct HeartbeatResponse with 2 elements at line 1 column 2"},
      {R"({"controller":"pause-worker"})",
       "invalid type: string \"pause-worker\", expected struct ControllerDirective at line 1 column 28"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<HeartbeatResponse>(c.text), c.error) << c.text;
}

TEST(WorkerReplyRecords, LeaseResponseAndTask) {
  // Three ways to say that there is no task: no key, null beside a retry time, and an array of
  // nulls.
  for (const char* empty : {"{}", R"({"task":null,"retryAfterMillis":1000})", "[null,null]"}) {
    auto lease = read_reply<LeaseResponse>(empty);
    ASSERT_TRUE(lease) << empty << ": " << lease.error().message();
    EXPECT_FALSE(lease->task.has_value()) << empty;
  }

  auto lease = read_reply<LeaseResponse>(R"({"task":{"taskId":"t","jobId":"j","type":"mock","payload":{"panoid":"p"}}})");
  ASSERT_TRUE(lease) << lease.error().message();
  const WorkerTaskPayload& payload = lease->task->payload;
  EXPECT_EQ(payload.provider, "google");
  EXPECT_EQ(payload.mapillary, core::default_mapillary_options());
  EXPECT_EQ(payload.output_mode, "");
  // Empty, not "manual", since the image object itself is missing; TaskImageStates below shows the
  // other case.
  EXPECT_EQ(payload.image.source_size_mode, "");
  EXPECT_FALSE(payload.image.width.has_value());

  // The column tells which object lacked the key: taskId is missed at 10, the inner closing brace,
  // not at 11, the outer one. A null for provider, mapillary or image is an error, because their
  // defaults serve only absent keys. The array payload stops at length 2, where panoid has no
  // default.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"task":{}})", "missing field `taskId` at line 1 column 10"},
      {"[null]", "invalid length 1, expected struct LeaseResponse with 2 elements at line 1 column 6"},
      {R"({"task":{"taskId":"t","jobId":"j","type":"x","payload":{"panoid":"p","provider":null}}})",
       "invalid type: null, expected a string at line 1 column 84"},
      {R"({"task":{"taskId":"t","jobId":"j","type":"x","payload":{"panoid":"p","panoid":"q"}}})",
       "duplicate field `panoid` at line 1 column 79"},
      {R"({"task":{"taskId":"t","jobId":"j","type":"x","payload":{"panoid":"p","mapillary":null}}})",
       "invalid type: null, expected struct MapillaryOptions at line 1 column 85"},
      {R"({"task":{"taskId":"t","jobId":"j","type":"x","payload":{"panoid":"p","image":null}}})",
       "invalid type: null, expected struct WorkerTaskImage at line 1 column 81"},
      {R"({"task":["t","j","x",["google",{}]]})",
       "invalid length 2, expected struct WorkerTaskPayload with 7 elements at line 1 column 34"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<LeaseResponse>(c.text), c.error) << c.text;
}

TEST(WorkerReplyRecords, TaskImageStates) {
  auto image = [](std::string_view text) { return json::read_text<WorkerTaskImage>(text); };
  auto empty = image("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->source_size_mode, "manual");
  EXPECT_FALSE(empty->width.has_value());

  // A null width gives a filled outer optional with an empty inner one, unlike the missing width
  // above; zoom has one level only, so null and absence are the same there.
  auto nulls = image(R"({"width":null,"height":512,"zoom":null})");
  ASSERT_TRUE(nulls);
  ASSERT_TRUE(nulls->width.has_value());
  EXPECT_FALSE(nulls->width->has_value());
  EXPECT_EQ(nulls->height, std::optional<std::uint32_t>(512));
  EXPECT_FALSE(nulls->zoom.has_value());

  // [] reports length 1, not 0: the mode at index 0 has a default, and the first element that must
  // be present is zoom at index 1. For ["auto",3,null] the null fills width, height takes its
  // default, and jpegQuality at index 4 is the one missed.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"zoom":300})", "invalid value: integer `300`, expected u8 at line 1 column 11"},
      {R"({"tileRetries":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 17"},
      {R"({"timeoutSecs":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 18"},
      {R"({"overwrite":1})", "invalid type: integer `1`, expected a boolean at line 1 column 14"},
      {"[]", "invalid length 1, expected struct WorkerTaskImage with 10 elements at line 1 column 2"},
      {R"(["auto"])", "invalid length 1, expected struct WorkerTaskImage with 10 elements at line 1 column 8"},
      {R"(["auto",3,null])", "invalid length 4, expected struct WorkerTaskImage with 10 elements at line 1 column 15"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<WorkerTaskImage>(c.text), c.error) << c.text;
}

TEST(WorkerReplyRecords, UploadArtifactResponse) {
  auto reply = read_reply<UploadArtifactResponse>(R"({"artifact":{"path":"/out/a.jpg","size":3}})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->artifact.path, "/out/a.jpg");
  // The inner array is the artifact and lacks its path, so the error names UploadedArtifact, and
  // column 3 is the inner closing bracket.
  EXPECT_EQ(read_error<UploadArtifactResponse>("[[]]"),
            "invalid length 0, expected struct UploadedArtifact with 1 element at line 1 column 3");
  EXPECT_EQ(read_error<UploadArtifactResponse>("{}"), "missing field `artifact` at line 1 column 2");
}

}  // namespace
}  // namespace garvik::protocol
