/*
 * Builds the failure body as a free json::Value in place of a TaskResult, so there is no row key,
 * and fixed zeros stand for bytes and times.
 */
#include "protocol/worker_records.h"

namespace garvik::protocol {

json::Value task_failure_report(std::string_view error, const WorkerMetrics& metrics) {
  json::Value report = json::Value::object();
  report["artifacts"] = json::Value::array();
  report["bytesWritten"] = 0;
  report["error"] = std::string(error);
  report["finishedAtMillis"] = 0;
  report["metrics"] = json::to_value(metrics);
  report["outputPath"] = "";
  report["startedAtMillis"] = 0;
  report["status"] = "failed";
  return report;
}

}  // namespace garvik::protocol
