/*
 * Pairs plain value types with tables that tie JSON member names to C++ members. Reading walks the
 * tables from the request downwards, so one call yields either a whole tree of nested records or a
 * single error; writing walks the same tables the other way. The order of a table's entries is
 * therefore part of the format: it sets the order of written text and the positions in the array
 * form that a record can also be read from. A member added to a type needs an entry in its table
 * as well, or it is neither read nor written.
 */
#pragma once
// Records of a diagnostics export request: what the front end knows and wants in the support bundle. The member
// records serve the server side too: its own job summaries, errors and file references are built as the same
// records, appended after the request's, and written into the bundle as pretty text in declared order. The request
// itself is never written; its uiContext goes into the bundle as it came, objects in ascending key order.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/record.h"

namespace garvik::diagnostics {

namespace json = platform::json;

// The defaults serve records built in code. On reading they never stand in for a missing member:
// all nine must be present.
struct DiagnosticsService {
  bool reachable = false;
  bool health_ok = false;
  bool version_ok = false;
  std::string name;
  std::string version;
  std::string build_id;
  std::vector<std::string> features;
  bool area_metadata_supported = false;
  std::vector<std::string> warnings;

  // A defaulted comparison leaves the type an aggregate, so it can be brace-initialised by
  // position. Swapping two members of the same type would silently change what such initialisers
  // mean.
  bool operator==(const DiagnosticsService&) const = default;
};

// The counters, rates and state texts mean what they mean in a download job's status; the three "present" flags
// tell whether the job has an output folder, a manifest and a checkpoint without giving their paths.
struct DiagnosticsJobSummary {
  std::string job_id;
  std::string kind;
  std::string state;
  std::string stage;
  // Unset differs from 0: an empty optional is written as null, and on reading the member may be
  // absent or null.
  std::optional<std::int64_t> started_at_millis;
  std::optional<std::int64_t> finished_at_millis;
  // Counts take whole numbers from 0 up; reading refuses -1 and 1.5 instead of wrapping or
  // truncating them.
  std::uint64_t total = 0;
  std::uint64_t queued = 0;
  std::uint64_t completed = 0;
  std::uint64_t success = 0;
  std::uint64_t exists = 0;
  std::uint64_t failed = 0;
  std::uint64_t no_streetview = 0;
  std::uint64_t no_metadata = 0;
  std::uint64_t bytes_written = 0;
  // Rates may be fractions, and an integer 5 is read as 5.0. A NaN has no JSON form and is written
  // as null.
  double bytes_per_second = 0;
  double images_per_minute = 0;
  std::uint64_t in_flight_workers = 0;
  std::optional<std::int64_t> last_cancel_check_millis;
  bool output_dir_present = false;
  bool manifest_path_present = false;
  bool checkpoint_path_present = false;
  std::vector<std::string> recent_errors;

  // Doubles compare by ==, so a summary with a NaN rate is not equal even to itself.
  bool operator==(const DiagnosticsJobSummary&) const = default;
};

struct DiagnosticsError {
  std::string source;
  std::string message;
  // Signed 64-bit: 9223372036854775807 is the largest time accepted, and one more is a reading
  // error.
  std::optional<std::int64_t> timestamp_millis;

  bool operator==(const DiagnosticsError&) const = default;
};

struct DiagnosticsFileRef {
  std::string label;
  std::string path_hint;  // subject to redaction like every text of the bundle
  // The size is unsigned and the time below is signed, so -1 is refused as a size but can be held
  // as a time.
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::int64_t> modified_at_millis;

  bool operator==(const DiagnosticsFileRef&) const = default;
};

// Having no files of a kind is expressed by an empty list, which is written as [] and not left
// out.
struct DiagnosticsFiles {
  std::vector<DiagnosticsFileRef> logs;
  std::vector<DiagnosticsFileRef> manifests;
  std::vector<DiagnosticsFileRef> checkpoints;
  std::vector<DiagnosticsFileRef> run_summaries;
  std::vector<DiagnosticsFileRef> failed_lists;

  bool operator==(const DiagnosticsFiles&) const = default;
};

struct DiagnosticsExportRequest {
  std::optional<DiagnosticsService> service;
  std::vector<DiagnosticsJobSummary> jobs;
  std::vector<DiagnosticsError> recent_errors;
  // Not optional: a request without files still has to send the object with its five lists.
  DiagnosticsFiles files;
  // Entries only have to be strings. Redaction trims each one and skips those left empty, so
  // nothing is filtered here.
  std::vector<std::string> hidden_server_urls;
  json::Value ui_context;  // any value, null included, kept as received

  bool operator==(const DiagnosticsExportRequest&) const = default;
};

// On failure the caller gets one error naming the missing field or the offending value, and no
// partly filled request. Members that the tables do not know are ignored, so a sender may add new
// ones.
std::expected<DiagnosticsExportRequest, Error> deserialize_diagnostics_export_request(const json::Value& value);

}  // namespace garvik::diagnostics

// An explicit specialisation has to stand in a namespace that encloses the template, hence the
// global scope and the qualified name. It also has to be declared before anything instantiates the
// record's reader or writer, so it stays in the same header as the type.
template <>
struct garvik::platform::json::Record<garvik::diagnostics::DiagnosticsService> {
  using S = garvik::diagnostics::DiagnosticsService;
  static constexpr std::string_view name = "DiagnosticsService";
  static constexpr auto fields = std::tuple{
      required("reachable", &S::reachable),
      required("healthOk", &S::health_ok),
      required("versionOk", &S::version_ok),
      required("name", &S::name),
      required("version", &S::version),
      required("buildId", &S::build_id),
      required("features", &S::features),
      required("areaMetadataSupported", &S::area_metadata_supported),
      required("warnings", &S::warnings),
  };
};

template <>
struct garvik::platform::json::Record<garvik::diagnostics::DiagnosticsJobSummary> {
  using J = garvik::diagnostics::DiagnosticsJobSummary;
  static constexpr std::string_view name = "DiagnosticsJobSummary";
  // The three optional entries match the std::optional members of the type; the two have to be
  // changed together.
  static constexpr auto fields = std::tuple{
      required("jobId", &J::job_id),
      required("kind", &J::kind),
      required("state", &J::state),
      required("stage", &J::stage),
      optional("startedAtMillis", &J::started_at_millis),
      optional("finishedAtMillis", &J::finished_at_millis),
      required("total", &J::total),
      required("queued", &J::queued),
      required("completed", &J::completed),
      required("success", &J::success),
      required("exists", &J::exists),
      required("failed", &J::failed),
      required("noStreetview", &J::no_streetview),
      required("noMetadata", &J::no_metadata),
      required("bytesWritten", &J::bytes_written),
      required("bytesPerSecond", &J::bytes_per_second),
      required("imagesPerMinute", &J::images_per_minute),
      required("inFlightWorkers", &J::in_flight_workers),
      optional("lastCancelCheckMillis", &J::last_cancel_check_millis),
      required("outputDirPresent", &J::output_dir_present),
      required("manifestPathPresent", &J::manifest_path_present),
      required("checkpointPathPresent", &J::checkpoint_path_present),
      required("recentErrors", &J::recent_errors),
  };
};

template <>
struct garvik::platform::json::Record<garvik::diagnostics::DiagnosticsError> {
  using E = garvik::diagnostics::DiagnosticsError;
  static constexpr std::string_view name = "DiagnosticsError";
  // Only the object form may omit timestampMillis. As an array the record needs all three places:
  // ["service","down"] fails with invalid length 2, while a null in third place fills it.
  static constexpr auto fields = std::tuple{
      required("source", &E::source),
      required("message", &E::message),
      optional("timestampMillis", &E::timestamp_millis),
  };
};

template <>
struct garvik::platform::json::Record<garvik::diagnostics::DiagnosticsFileRef> {
  using F = garvik::diagnostics::DiagnosticsFileRef;
  static constexpr std::string_view name = "DiagnosticsFileRef";
  static constexpr auto fields = std::tuple{
      required("label", &F::label),
      required("pathHint", &F::path_hint),
      optional("sizeBytes", &F::size_bytes),
      optional("modifiedAtMillis", &F::modified_at_millis),
  };
};

template <>
struct garvik::platform::json::Record<garvik::diagnostics::DiagnosticsFiles> {
  using F = garvik::diagnostics::DiagnosticsFiles;
  // Appears in messages such as "expected struct DiagnosticsFiles" when the value has the wrong
  // type, so renaming it changes error texts.
  static constexpr std::string_view name = "DiagnosticsFiles";
  static constexpr auto fields = std::tuple{
      required("logs", &F::logs),
      required("manifests", &F::manifests),
      required("checkpoints", &F::checkpoints),
      required("runSummaries", &F::run_summaries),
      required("failedLists", &F::failed_lists),
  };
};

template <>
struct garvik::platform::json::Record<garvik::diagnostics::DiagnosticsExportRequest> {
  using R = garvik::diagnostics::DiagnosticsExportRequest;
  static constexpr std::string_view name = "DiagnosticsExportRequest";
  // uiContext is required and yet may be null: leaving it out is an error, but null is a value
  // like any other for a json::Value. In the array form service comes first, with null standing
  // for none.
  static constexpr auto fields = std::tuple{
      optional("service", &R::service),
      required("jobs", &R::jobs),
      required("recentErrors", &R::recent_errors),
      required("files", &R::files),
      required("hiddenServerUrls", &R::hidden_server_urls),
      required("uiContext", &R::ui_context),
  };
};
