#pragma once
// The diagnostics bundle: one redacted JSON file in <user data>/Garvik/diagnostics that puts the front end's view
// (its request) beside the server's own job facts and the application and machine facts.
//
// The bundle is built and redacted twice: the first pass finds which rules fire, the second writes those rules into
// the bundle's own redaction record, so the file says what was hidden in it. The final text must parse back as
// JSON, or nothing is written. Files are never replaced: an export within the same second as an earlier one gets a
// numbered name. Nothing is sent anywhere and no state is kept between exports.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/job_status.h"
#include "diagnostics/export_request_records.h"
#include "platform/error/error.h"
#include "platform/json/record.h"
#include "platform/process/environment.h"

namespace garvik::diagnostics {

struct DiagnosticsApp {
  std::string name;
  std::string version;
  std::string build_id;

  bool operator==(const DiagnosticsApp&) const = default;
};

struct DiagnosticsEnvironment {
  std::string os = "linux";
  std::string arch = "x86_64";
  std::string family = "unix";
  std::optional<std::uint64_t> cpu_count;     // processors this process may run on
  std::optional<std::uint64_t> memory_bytes;  // not collected: always none
  std::optional<std::string> locale;

  bool operator==(const DiagnosticsEnvironment&) const = default;
};

struct DiagnosticsRedaction {
  bool applied = false;
  std::vector<std::string> rules;
  std::string user_home_placeholder;

  bool operator==(const DiagnosticsRedaction&) const = default;
};

struct DiagnosticsBundle {
  std::uint32_t schema_version = 1;
  std::string generated_at;  // RFC 3339, UTC
  DiagnosticsApp app;
  DiagnosticsEnvironment environment;
  std::optional<DiagnosticsService> service;
  std::vector<DiagnosticsJobSummary> jobs;
  std::vector<DiagnosticsError> recent_errors;
  DiagnosticsFiles files;
  DiagnosticsRedaction redaction;
};

// The reply of the export: where the bundle went, its one-line summary and what its redaction hid.
struct DiagnosticsExportReply {
  std::string path;
  std::string summary;
  DiagnosticsRedaction redaction;
};

struct DiagnosticsBundleFile {
  DiagnosticsBundle bundle;
  json::Value ui_context;  // the front end's value, objects in ascending key order
};

// Fixed facts of this build plus the processor count and the locale (LANG, else LC_ALL, else LANGUAGE: the first
// that is set and valid UTF-8, an empty value included), read afresh on each call.
DiagnosticsEnvironment diagnostics_environment(const platform::process::Environment& environment);

// The request's parts (its hidden server URLs dropped) with the rules that the redaction fired.
DiagnosticsBundleFile build_diagnostics_bundle(std::string generated_at, DiagnosticsApp app,
                                               DiagnosticsEnvironment environment, DiagnosticsExportRequest parts,
                                               std::vector<std::string> rules);

struct ExportContext {
  const platform::process::Environment& environment;
  DiagnosticsApp app;  // the application record the version command answers too
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// Reads the front end's request value ("诊断导出请求无效: {}" when it is not one), merges the server's job facts
// after the request's own entries, writes the redacted bundle and answers where it went.
// `server_jobs` are the download jobs' statuses as the caller copied them from its job table.
std::expected<DiagnosticsExportReply, Error> export_diagnostics_bundle(const json::Value& request,
                                                            std::span<const core::JobStatus> server_jobs,
                                                            const ExportContext& context);

}  // namespace garvik::diagnostics

template <>
struct garvik::platform::json::Record<garvik::diagnostics::DiagnosticsApp> {
  using A = garvik::diagnostics::DiagnosticsApp;
  static constexpr std::string_view name = "DiagnosticsApp";
  static constexpr auto fields = std::tuple{
      required("name", &A::name),
      required("version", &A::version),
      required("buildId", &A::build_id),
  };
};

template <>
struct garvik::platform::json::Record<garvik::diagnostics::DiagnosticsEnvironment> {
  using E = garvik::diagnostics::DiagnosticsEnvironment;
  static constexpr std::string_view name = "DiagnosticsEnvironment";
  static constexpr auto fields = std::tuple{
      required("os", &E::os),
      required("arch", &E::arch),
      required("family", &E::family),
      optional("cpuCount", &E::cpu_count),
      optional("memoryBytes", &E::memory_bytes),
      optional("locale", &E::locale),
  };
};

template <>
struct garvik::platform::json::Record<garvik::diagnostics::DiagnosticsRedaction> {
  using R = garvik::diagnostics::DiagnosticsRedaction;
  static constexpr std::string_view name = "DiagnosticsRedaction";
  static constexpr auto fields = std::tuple{
      required("applied", &R::applied),
      required("rules", &R::rules),
      required("userHomePlaceholder", &R::user_home_placeholder),
  };
};

template <>
struct garvik::platform::json::Record<garvik::diagnostics::DiagnosticsExportReply> {
  using R = garvik::diagnostics::DiagnosticsExportReply;
  static constexpr std::string_view name = "DiagnosticsExportReply";
  static constexpr auto fields =
      std::tuple{required("path", &R::path), required("summary", &R::summary), required("redaction", &R::redaction)};
};

template <>
struct garvik::platform::json::Record<garvik::diagnostics::DiagnosticsBundle> {
  using B = garvik::diagnostics::DiagnosticsBundle;
  static constexpr std::string_view name = "DiagnosticsBundle";
  static constexpr auto fields = std::tuple{
      required("schemaVersion", &B::schema_version),
      required("generatedAt", &B::generated_at),
      required("app", &B::app),
      required("environment", &B::environment),
      optional("service", &B::service),
      required("jobs", &B::jobs),
      required("recentErrors", &B::recent_errors),
      required("files", &B::files),
      required("redaction", &B::redaction),
  };
};

template <>
struct garvik::platform::json::Record<garvik::diagnostics::DiagnosticsBundleFile> {
  using F = garvik::diagnostics::DiagnosticsBundleFile;
  static constexpr std::string_view name = "DiagnosticsBundleFile";
  static constexpr auto fields = std::tuple{
      required("bundle", &F::bundle),
      required("uiContext", &F::ui_context),
  };
};
