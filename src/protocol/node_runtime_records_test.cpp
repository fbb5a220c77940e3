/*
 * Pins the JSON forms of the node runtime records by comparing exact texts. Requests go from a
 * parsed Value through json::read into a record; replies go from a record through json::to_value,
 * whose keys come out sorted. The pairing code runs through several tests: it is accepted on
 * reading, left out when the request is written, and replaced by asterisks inside the command
 * lines of a runtime status.
 */
#include "protocol/node_runtime_records.h"

#include <limits>

#include <gtest/gtest.h>

namespace garvik::protocol {
namespace {

using json::Value;

// Folds both outcomes into one string so a table row can state either. The record is dropped, so
// an "ok" row shows only that reading succeeded; field values are compared separately.
std::string read_result(std::string_view text) {
  auto r = json::read<StartWorkerNodeRequest>(Value::parse(text));
  return r ? "ok" : r.error().message();
}

// Values are converted before absent keys are looked for: {"workers":4294967296} lacks five other
// keys, yet the report is about the range, since that number is one above the largest u32. With no
// bad value, the first absent field in declared order is named, so {} gives serverUrl. An unknown
// key is skipped, while an array must hold exactly six elements.
TEST(StartWorkerNodeRequestReading, FormsAndErrors) {
  struct Case {
    std::string_view json, result;
  } cases[] = {
      {R"({"serverUrl":"http://10.0.0.2:8787","pairingCode":"GARVIK-abcd","nodeName":"n","workers":8,)"
       R"("proxyPort":7890,"controllerPort":8787,"extra":[1]})",
       "ok"},
      {R"({"serverUrl":"u","pairingCode":"c","workers":8,"proxyPort":1,"controllerPort":2})",
       "missing field `nodeName`"},
      {R"({"serverUrl":"u","pairingCode":"c","nodeName":"n","workers":4.0,"proxyPort":1,"controllerPort":2})",
       "invalid type: floating point `4.0`, expected u32"},
      {R"({"serverUrl":"u","pairingCode":"c","nodeName":"n","workers":4,"proxyPort":1,"controllerPort":65536})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"workers":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"proxyPort":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"nodeName":7})", "invalid type: integer `7`, expected a string"},
      {"{}", "missing field `serverUrl`"},
      {R"(["u","c","n",8,1,2])", "ok"},
      {R"(["u","c","n",8,1])", "invalid length 5, expected struct StartWorkerNodeRequest with 6 elements"},
      {R"(["u","c","n",8,1,2,3])", "invalid length 7, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct StartWorkerNodeRequest"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_result(c.json), c.result) << c.json;

  auto object = json::read<StartWorkerNodeRequest>(Value::parse(
      R"({"serverUrl":"u","pairingCode":"c","nodeName":"n","workers":8,"proxyPort":1,"controllerPort":2})"));
  auto array = json::read<StartWorkerNodeRequest>(Value::parse(R"(["u","c","n",8,1,2])"));
  ASSERT_TRUE(object && array);
  // The second value, "c", is the pairing code, so equality here proves that reading keeps it,
  // which the written text below cannot show.
  EXPECT_EQ(*object, (StartWorkerNodeRequest{"u", "c", "n", 8, 1, 2}));
  EXPECT_EQ(*array, *object);
  // The pairing code is a secret: no written form of the request carries it.
  EXPECT_EQ(json::write_compact(*object), R"({"serverUrl":"u","nodeName":"n","workers":8,"proxyPort":1,"controllerPort":2})");
}

// An empty quoted value still becomes "****", so the masked text does not tell that there was
// none. An opening quote without its partner is masked to the end and closed, and a flag with
// nothing after it stays as it is. --pairing-codes shares the prefix but is another flag, so its
// value is kept.
TEST(PairingCodeMask, ReplacesOnlyTheCode) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {R"(/opt/garvik-worker run --server "http://10.0.0.2:8787" --pairing-code "GARVIK-ab_d-EF9h" --name "Desk" )"
       R"(--workers 8 --real --proxy-port 7890)",
       R"(/opt/garvik-worker run --server "http://10.0.0.2:8787" --pairing-code "****" --name "Desk" )"
       R"(--workers 8 --real --proxy-port 7890)"},
      {"w run --pairing-code abcd --name x", "w run --pairing-code **** --name x"},
      {"w run --pairing-code=abcd", "w run --pairing-code=****"},
      {R"(w --pairing-code "" --name "a")", R"(w --pairing-code "****" --name "a")"},
      {R"(w --pairing-code "abcd)", R"(w --pairing-code "****")"},
      {"w --pairing-code", "w --pairing-code"},
      {"w --pairing-codes abcd", "w --pairing-codes abcd"},
      {"node /srv/service-runtime/server.js", "node /srv/service-runtime/server.js"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_pairing_code(c.in), c.out) << c.in;
  // Masking a masked text changes nothing.
  EXPECT_EQ(mask_pairing_code(mask_pairing_code(cases[0].in)), cases[0].out);
}

// An idle status writes its absent pids and start times as null and its commands as empty strings,
// so the keys are there even when nothing runs.
TEST(NodeRuntimeStatusJson, AllKeysSortedNullsAndNoPairingCodeInClear) {
  NodeRuntimeStatus idle;
  idle.lan_urls = {"http://127.0.0.1:8787"};
  EXPECT_EQ(json::write_compact(json::to_value(idle)),
            R"({"controllerCommand":"","controllerManaged":false,"controllerPid":null,"controllerRunning":false,)"
            R"("controllerStartedAtMillis":null,"lanUrls":["http://127.0.0.1:8787"],"workerCommand":"",)"
            R"("workerPid":null,"workerRunning":false,"workerStartedAtMillis":null,"workers":[]})");

  // One code goes into the worker command and the commands of both list entries, so a single
  // search of the whole text finds a leak from whichever place.
  const std::string code = "GARVIK-Secret99";
  auto command = [&](std::string_view name) {
    return fmt::format(R"(w run --server "http://h:8787" --pairing-code "{}" --name "{}" --workers 2)", code, name);
  };
  NodeRuntimeStatus busy;
  busy.controller_running = busy.controller_managed = true;
  busy.controller_pid = 41;
  busy.controller_started_at_millis = -1;
  busy.controller_command = "node /srv/server.js";
  busy.worker_running = true;
  busy.worker_pid = 43;
  busy.worker_started_at_millis = 1700000000002;
  busy.worker_command = command("b");
  // The entries are filled by position: server URL, node name, pid, start time, command, log path.
  // The second has no log path, which must be written as null.
  busy.workers = {{"http://h:8787", "a", 42, 1700000000001, command("a"), "/home/u/logs/worker-h-8787.log"},
                  {"http://h:8787", "b", 43, 1700000000002, command("b"), std::nullopt}};
  busy.lan_urls = {"http://192.168.1.5:8787"};
  Value value = json::to_value(busy);
  std::string text = json::write_compact(value);
  EXPECT_EQ(text.find(code), std::string::npos) << text;
  EXPECT_EQ(value["workerCommand"], R"(w run --server "http://h:8787" --pairing-code "****" --name "b" --workers 2)");
  EXPECT_EQ(value["controllerPid"], 41);
  EXPECT_EQ(value["controllerStartedAtMillis"], -1);
  EXPECT_EQ(json::write_compact(value["workers"][0]),
            R"({"command":"w run --server \"http://h:8787\" --pairing-code \"****\" --name \"a\" --workers 2",)"
            R"("logPath":"/home/u/logs/worker-h-8787.log","nodeName":"a","pid":42,"serverUrl":"http://h:8787",)"
            R"("startedAtMillis":1700000000001})");
  EXPECT_EQ(value["workers"][1]["nodeName"], "b");
  EXPECT_EQ(value["workers"][1]["logPath"], nullptr);
  // The same holds for the declared-order text form.
  EXPECT_EQ(json::write_pretty(busy).find(code), std::string::npos);
}

// Each flag follows from an exact match in the feature list: "Area-Metadata" differs in case and
// "distributed-worker-protocol " ends in a space, so neither counts, and only area jobs is set.
TEST(ServiceCheckResultJson, FeatureFlagsAreExactAndAbsentNumbersNull) {
  ServiceCheckResult result;
  result.features = {"Area-Metadata", "area-jobs", "distributed-worker-protocol "};
  set_supported_features(result);
  EXPECT_FALSE(result.area_metadata_supported);
  EXPECT_TRUE(result.area_jobs_supported);
  EXPECT_FALSE(result.distributed_workers_supported);
  result.features.push_back("distributed-worker-protocol");
  set_supported_features(result);
  EXPECT_TRUE(result.distributed_workers_supported);

  result.latency_ms = 12;
  result.message = "ok";
  Value value = json::to_value(result);
  EXPECT_EQ(value.size(), 17u);
  for (auto key : {"startedAtMillis", "areaMetadataConcurrency", "areaMetadataFetchTimeoutMs"}) {
    EXPECT_TRUE(value.at(key).is_null()) << key;
  }
  EXPECT_EQ(json::write_compact(value).substr(0, 70),
            R"({"areaJobsSupported":true,"areaMetadataConcurrency":null,"areaMetadata)");
}

TEST(SmallRepliesJson, KeysAndNulls) {
  // The rates agree with each other: 1048576 bytes per second times 8, divided by 1000000, is
  // 8.388608 megabits.
  ChannelProbeResult probe{true, "Garvik Controller", "p3.2", 3, 1048576, 8.388608, 8388608};
  EXPECT_EQ(json::write_compact(json::to_value(probe)),
            R"({"bytesPerSecond":1048576,"controllerName":"Garvik Controller","latencyMs":3,)"
            R"("megabitsPerSecond":8.388608,"ok":true,"probeBytes":8388608,"protocolVersion":"p3.2"})");
  Value started = json::to_value(StartWorkerNodeReply{probe, {}});
  EXPECT_EQ(started.size(), 2u);
  EXPECT_EQ(started["channel"], json::to_value(probe));
  EXPECT_EQ(started["runtime"], json::to_value(NodeRuntimeStatus{}));
  // JSON has no infinity, so a non-finite rate must become null. The probe is altered only after
  // the comparison with started above, which needs the two alike.
  probe.megabits_per_second = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(json::to_value(probe)["megabitsPerSecond"].is_null());

  EXPECT_EQ(json::write_compact(json::to_value(AppVersion{"Garvike", "0.4.2", ""})),
            R"({"buildId":"","name":"Garvike","version":"0.4.2"})");
  EXPECT_EQ(json::write_compact(json::to_value(DirectoryEntry{"a.jpg", "/d/a.jpg", "file", 10, std::nullopt})),
            R"({"kind":"file","modifiedMs":null,"name":"a.jpg","path":"/d/a.jpg","size":10})");
  EXPECT_EQ(json::write_compact(json::to_value(StoragePathCheck{"/s", true, true, false, "shared", "m"})),
            R"({"exists":true,"isDir":true,"message":"m","mode":"shared","path":"/s","writable":false})");
}

}  // namespace
}  // namespace garvik::protocol
