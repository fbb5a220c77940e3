/*
 * Describes, as C++ types, the requests the page makes of the metadata program. Every struct has a
 * matching Record specialization in the second half, which gives its JSON keys and says which may
 * be absent. MetadataByAction then holds the structs by value, one member per action, so each must
 * be complete before that template is instantiated. Since nothing here is parsed by garvik, a
 * mismatch between a struct and the program that receives the request does not fail in this code;
 * changes have to be made on both sides together.
 */
#pragma once
// What the page sends the metadata program with metadata_request, one record per action
// (mapillary-runtime/PROTOCOL.md). garvik reads only `action`, `workspaceDir`, `provider` and `accessToken` and
// passes the rest through, so these records are never read here: they type the page's requests, which
// metadata_actions.h pairs with the replies of metadata_views.h.
//
// `workspaceDir` is optional throughout: garvik refuses a blank one for every action but "operations",
// "session_create" and "session_import" ("请选择元信息数据集目录"), and the page's project store fills it, with
// the open revision and the chosen operation modules, unless the caller gives its own. `accessToken` is always
// replaced by the token garvik resolved.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json/record.h"
#include "platform/json/value.h"

namespace garvik::protocol {

using MetadataRing = std::vector<std::array<double, 2>>;            // [longitude, latitude]
using MetadataColumnMap = std::map<std::string, std::string>;        // target -> source column
using MetadataSteps = std::vector<std::map<std::string, platform::json::Value>>;  // {name, parameters...}

// Belongs to "operations", which can be asked before a project exists, so it carries no
// workspaceDir at all.
struct MetadataOperationsRequest {
  std::optional<std::string> provider;
  std::optional<std::vector<std::string>> operation_modules;
};

// The network and area settings of a region fetch, into a project or into a file.
struct MetadataFetchRequest {
  // Provider and region are optional here, unlike in MetadataQuickFetchRequest, because a fetch
  // into a project can lean on what the project already stores.
  std::optional<std::string> workspace_dir;
  std::optional<std::string> provider;
  // Points are longitude first: longitude 11.5, latitude 48.1 is {11.5, 48.1}. Both halves are
  // doubles, so a swapped pair still compiles.
  std::optional<MetadataRing> bounds_coordinates;  // a project keeps its stored region once it holds records
  std::optional<std::string> access_token, proxy_url;
  // Plain numbers, not optionals: the page has to send all three, and the zeros are only initial
  // values of the struct.
  std::uint64_t workers = 0, timeout_secs = 0, retries = 0;
  std::string service_url;
  double crawling_distance_meters = 0;
  bool outdoor_only = true, include_history = false;
};

// Stands alone, without a project to fall back on, so provider, region and output path are all
// required. The remaining settings repeat those of MetadataFetchRequest; a setting added to one
// probably concerns the other.
struct MetadataQuickFetchRequest {
  std::optional<std::string> workspace_dir;  // holds the cache; else the output's folder
  std::string provider;
  MetadataRing bounds_coordinates;
  std::string output_path;
  std::optional<std::string> access_token, proxy_url;
  std::uint64_t workers = 0, timeout_secs = 0, retries = 0;
  std::string service_url;
  double crawling_distance_meters = 0;
  bool outdoor_only = true, include_history = false;
};

// Turns input files into one output file without any steps. The column map may be left out here,
// whereas MetadataQuickProcessRequest requires it.
struct MetadataQuickExportRequest {
  std::optional<std::string> workspace_dir;
  std::string provider;
  std::vector<std::string> input_paths;
  std::optional<MetadataColumnMap> column_map;
  std::string output_path;
};

// The quick export's inputs and output with steps applied in between, so it also needs the column
// map and can name operation modules that supply further operations.
struct MetadataQuickProcessRequest {
  std::optional<std::string> workspace_dir;
  std::string provider;
  std::vector<std::string> input_paths;
  // Being a map keyed by target, it gives each target one source column, while one source may
  // serve several targets: {"lat": "y", "latitude": "y"} is valid, two entries for "lat" are not
  // possible.
  MetadataColumnMap column_map;
  // The vector keeps the order of the steps; within a step the map orders parameters by key, so
  // their written order carries no meaning.
  MetadataSteps steps;
  std::string output_path;
  std::optional<std::string> format;
  std::optional<std::vector<std::string>> operation_modules;
};

// Names a single file, unlike the import and quick requests, which take a list of paths.
struct MetadataFileColumnsRequest {
  std::optional<std::string> workspace_dir;
  std::string path;
};

// A project made in `parentDir` under `name`: empty (kind "project") or over a region with its area settings.
struct MetadataCreateRequest {
  // The new project's place comes from parent_dir and name, so this can stay empty.
  std::optional<std::string> workspace_dir;
  std::string parent_dir, name;
  std::optional<std::string> provider, kind;
  std::optional<MetadataRing> bounds_coordinates;
  // The area and network settings are optional here but plain values in MetadataFetchRequest. An
  // empty project has none, and an unset optional keeps "not given" apart from a real 0 or false.
  std::optional<double> crawling_distance_meters;
  std::optional<bool> outdoor_only, include_history;
  std::optional<std::uint64_t> workers, timeout_secs, retries;
};

// Every field is optional, so an empty object is a well-formed inspection as far as these types
// go.
struct MetadataInspectRequest {
  std::optional<std::string> workspace_dir, revision;
  // Unsigned, so a page before the first cannot be expressed as a negative number.
  std::optional<std::uint64_t> page, page_size;
  std::optional<std::vector<std::string>> operation_modules;
};

// Into the project at `workspaceDir`, or ("" there) into a new one made in `parentDir` under `name`.
struct MetadataImportRequest {
  // An empty string and an absent value are different states here: the empty string asks for a new
  // project, so it must not be normalized to an unset optional.
  std::optional<std::string> workspace_dir;
  std::string parent_dir, name;
  std::optional<std::string> provider;
  std::vector<std::string> input_paths;
  std::optional<MetadataColumnMap> column_map;
};

// Shares its shape with MetadataResultRenameRequest, but there the revision is required, because
// it says which result gets the name; here it is optional.
struct MetadataRenameRequest {
  std::optional<std::string> workspace_dir, revision;
  std::string name;
};

struct MetadataResultRenameRequest {
  std::optional<std::string> workspace_dir;
  std::string revision, name;
};

// The same revision, modules and steps as MetadataProcessRequest but no name, as the reply is a
// preview and not a session.
struct MetadataPreviewRequest {
  std::optional<std::string> workspace_dir, revision;
  std::optional<std::vector<std::string>> operation_modules;
  MetadataSteps steps;
};

// Steps are required even though everything else is optional; a run without any is expressed as an
// empty list.
struct MetadataProcessRequest {
  std::optional<std::string> workspace_dir, revision, name;  // the name defaults to one of the time
  std::optional<std::vector<std::string>> operation_modules;
  MetadataSteps steps;
};

struct MetadataShapeLoadRequest {
  std::optional<std::string> workspace_dir;
  std::string path;
};

// Answered with a prepared session; the download id then comes back in
// MetadataRecordDownloadRequest, where it is required.
struct MetadataPrepareDownloadRequest {
  std::optional<std::string> workspace_dir, revision;
  std::optional<std::string> download_id;  // null for a new run
  std::string name, mode, server_url;       // mode "local" or "distributed"
  // A free JSON value, so the shape of the job form is not checked by this type.
  platform::json::Value config;             // the job form the run starts from
};

// A run's start (state "running" with its job, mode and controller) or its end (a final state with a snapshot).
struct MetadataRecordDownloadRequest {
  std::optional<std::string> workspace_dir, revision;
  // Sent at both ends of a run, so only the id and the state are required; job, mode and
  // controller go with the start, the snapshot with the end.
  std::string download_id, state;
  std::optional<std::string> job_id, mode, server_url;
  std::optional<platform::json::Value> snapshot;
};

// The console's requests: a fetch of a [west, south, east, north] box, an import, a process whose steps may be a
// flow object, an inspection, each into or of the project at `workspaceDir` (made there when missing).
struct MetadataConsoleRequest {
  std::optional<std::string> workspace_dir, provider, revision, name;
  // West, south, east, north, so {11, 48, 12, 49} spans longitudes 11 to 12 and latitudes 48 to
  // 49. The other requests give a region as a ring of points instead, and the two are not
  // interchangeable.
  std::optional<std::array<double, 4>> bbox;
  std::optional<std::vector<std::string>> input_paths;
  std::optional<MetadataColumnMap> column_map;
  // Typed as a free value and not as MetadataSteps, since a flow object would not fit a list of
  // steps.
  std::optional<platform::json::Value> steps;
  std::optional<std::uint64_t> page;
};

}  // namespace garvik::protocol

namespace garvik::platform::json {

// The specializations sit in the json namespace because a template can only be specialized in a
// namespace that encloses it. Each one pairs the camelCase key with the snake_case member and must
// agree with the member's type: a std::optional member goes with optional, any other with
// required.
template <>
struct Record<protocol::MetadataOperationsRequest> {
  using R = protocol::MetadataOperationsRequest;
  static constexpr std::string_view name = "MetadataOperationsRequest";
  static constexpr auto fields =
      std::tuple{optional("provider", &R::provider), optional("operationModules", &R::operation_modules)};
};

template <>
struct Record<protocol::MetadataFetchRequest> {
  using R = protocol::MetadataFetchRequest;
  static constexpr std::string_view name = "MetadataFetchRequest";
  // Seven of the twelve settings are required, from workers onward; what comes before them may be
  // left to the project or to garvik.
  static constexpr auto fields = std::tuple{
      optional("workspaceDir", &R::workspace_dir),
      optional("provider", &R::provider),
      optional("boundsCoordinates", &R::bounds_coordinates),
      optional("accessToken", &R::access_token),
      optional("proxyUrl", &R::proxy_url),
      required("workers", &R::workers),
      required("timeoutSecs", &R::timeout_secs),
      required("retries", &R::retries),
      required("serviceUrl", &R::service_url),
      required("crawlingDistanceMeters", &R::crawling_distance_meters),
      required("outdoorOnly", &R::outdoor_only),
      required("includeHistory", &R::include_history),
  };
};

template <>
struct Record<protocol::MetadataQuickFetchRequest> {
  using R = protocol::MetadataQuickFetchRequest;
  static constexpr std::string_view name = "MetadataQuickFetchRequest";
  // Compared with the table above, provider and boundsCoordinates move to required and outputPath
  // is added.
  static constexpr auto fields = std::tuple{
      optional("workspaceDir", &R::workspace_dir),
      required("provider", &R::provider),
      required("boundsCoordinates", &R::bounds_coordinates),
      required("outputPath", &R::output_path),
      optional("accessToken", &R::access_token),
      optional("proxyUrl", &R::proxy_url),
      required("workers", &R::workers),
      required("timeoutSecs", &R::timeout_secs),
      required("retries", &R::retries),
      required("serviceUrl", &R::service_url),
      required("crawlingDistanceMeters", &R::crawling_distance_meters),
      required("outdoorOnly", &R::outdoor_only),
      required("includeHistory", &R::include_history),
  };
};

template <>
struct Record<protocol::MetadataQuickExportRequest> {
  using R = protocol::MetadataQuickExportRequest;
  static constexpr std::string_view name = "MetadataQuickExportRequest";
  static constexpr auto fields = std::tuple{
      optional("workspaceDir", &R::workspace_dir), required("provider", &R::provider),
      required("inputPaths", &R::input_paths),     optional("columnMap", &R::column_map),
      required("outputPath", &R::output_path),
  };
};

template <>
struct Record<protocol::MetadataQuickProcessRequest> {
  using R = protocol::MetadataQuickProcessRequest;
  static constexpr std::string_view name = "MetadataQuickProcessRequest";
  // format and operationModules come last and are optional; columnMap is required even if it is
  // empty.
  static constexpr auto fields = std::tuple{
      optional("workspaceDir", &R::workspace_dir),
      required("provider", &R::provider),
      required("inputPaths", &R::input_paths),
      required("columnMap", &R::column_map),
      required("steps", &R::steps),
      required("outputPath", &R::output_path),
      optional("format", &R::format),
      optional("operationModules", &R::operation_modules),
  };
};

template <>
struct Record<protocol::MetadataFileColumnsRequest> {
  using R = protocol::MetadataFileColumnsRequest;
  static constexpr std::string_view name = "MetadataFileColumnsRequest";
  static constexpr auto fields = std::tuple{optional("workspaceDir", &R::workspace_dir), required("path", &R::path)};
};

template <>
struct Record<protocol::MetadataCreateRequest> {
  using R = protocol::MetadataCreateRequest;
  static constexpr std::string_view name = "MetadataCreateRequest";
  // Only parentDir and name are required, which is the whole request for an empty project apart
  // from its kind.
  static constexpr auto fields = std::tuple{
      optional("workspaceDir", &R::workspace_dir),
      required("parentDir", &R::parent_dir),
      required("name", &R::name),
      optional("provider", &R::provider),
      optional("kind", &R::kind),
      optional("boundsCoordinates", &R::bounds_coordinates),
      optional("crawlingDistanceMeters", &R::crawling_distance_meters),
      optional("outdoorOnly", &R::outdoor_only),
      optional("includeHistory", &R::include_history),
      optional("workers", &R::workers),
      optional("timeoutSecs", &R::timeout_secs),
      optional("retries", &R::retries),
  };
};

template <>
struct Record<protocol::MetadataInspectRequest> {
  using R = protocol::MetadataInspectRequest;
  static constexpr std::string_view name = "MetadataInspectRequest";
  static constexpr auto fields = std::tuple{
      optional("workspaceDir", &R::workspace_dir), optional("revision", &R::revision),
      optional("page", &R::page),                  optional("pageSize", &R::page_size),
      optional("operationModules", &R::operation_modules),
  };
};

template <>
struct Record<protocol::MetadataImportRequest> {
  using R = protocol::MetadataImportRequest;
  static constexpr std::string_view name = "MetadataImportRequest";
  // parentDir and name stay required even when the import goes into an existing project, so the
  // page sends them in both cases.
  static constexpr auto fields = std::tuple{
      optional("workspaceDir", &R::workspace_dir), required("parentDir", &R::parent_dir),
      required("name", &R::name),                  optional("provider", &R::provider),
      required("inputPaths", &R::input_paths),     optional("columnMap", &R::column_map),
  };
};

template <>
struct Record<protocol::MetadataRenameRequest> {
  using R = protocol::MetadataRenameRequest;
  static constexpr std::string_view name = "MetadataRenameRequest";
  static constexpr auto fields = std::tuple{optional("workspaceDir", &R::workspace_dir),
                                            optional("revision", &R::revision), required("name", &R::name)};
};

template <>
struct Record<protocol::MetadataResultRenameRequest> {
  using R = protocol::MetadataResultRenameRequest;
  static constexpr std::string_view name = "MetadataResultRenameRequest";
  static constexpr auto fields = std::tuple{optional("workspaceDir", &R::workspace_dir),
                                            required("revision", &R::revision), required("name", &R::name)};
};

template <>
struct Record<protocol::MetadataPreviewRequest> {
  using R = protocol::MetadataPreviewRequest;
  static constexpr std::string_view name = "MetadataPreviewRequest";
  static constexpr auto fields =
      std::tuple{optional("workspaceDir", &R::workspace_dir), optional("revision", &R::revision),
                 optional("operationModules", &R::operation_modules), required("steps", &R::steps)};
};

template <>
struct Record<protocol::MetadataProcessRequest> {
  using R = protocol::MetadataProcessRequest;
  static constexpr std::string_view name = "MetadataProcessRequest";
  static constexpr auto fields = std::tuple{
      optional("workspaceDir", &R::workspace_dir), optional("revision", &R::revision), optional("name", &R::name),
      optional("operationModules", &R::operation_modules), required("steps", &R::steps)};
};

template <>
struct Record<protocol::MetadataShapeLoadRequest> {
  using R = protocol::MetadataShapeLoadRequest;
  static constexpr std::string_view name = "MetadataShapeLoadRequest";
  static constexpr auto fields = std::tuple{optional("workspaceDir", &R::workspace_dir), required("path", &R::path)};
};

template <>
struct Record<protocol::MetadataPrepareDownloadRequest> {
  using R = protocol::MetadataPrepareDownloadRequest;
  static constexpr std::string_view name = "MetadataPrepareDownloadRequest";
  // downloadId is optional, and null is meaningful: it asks for a new run, while an id refers to
  // an existing one.
  static constexpr auto fields = std::tuple{
      optional("workspaceDir", &R::workspace_dir), optional("revision", &R::revision),
      optional("downloadId", &R::download_id),     required("name", &R::name),
      required("mode", &R::mode),                  required("serverUrl", &R::server_url),
      required("config", &R::config),
  };
};

template <>
struct Record<protocol::MetadataRecordDownloadRequest> {
  using R = protocol::MetadataRecordDownloadRequest;
  static constexpr std::string_view name = "MetadataRecordDownloadRequest";
  // Here mode and serverUrl are optional, though the prepare request requires them, because the
  // record of a run's end does not carry them.
  static constexpr auto fields = std::tuple{
      optional("workspaceDir", &R::workspace_dir), optional("revision", &R::revision),
      required("downloadId", &R::download_id),     required("state", &R::state),
      optional("jobId", &R::job_id),               optional("mode", &R::mode),
      optional("serverUrl", &R::server_url),       optional("snapshot", &R::snapshot),
  };
};

template <>
struct Record<protocol::MetadataConsoleRequest> {
  using R = protocol::MetadataConsoleRequest;
  static constexpr std::string_view name = "MetadataConsoleRequest";
  // No entry is required, in keeping with the four actions that share the record.
  static constexpr auto fields = std::tuple{
      optional("workspaceDir", &R::workspace_dir), optional("provider", &R::provider),
      optional("revision", &R::revision),          optional("name", &R::name),
      optional("bbox", &R::bbox),                  optional("inputPaths", &R::input_paths),
      optional("columnMap", &R::column_map),       optional("steps", &R::steps),
      optional("page", &R::page),
  };
};

}  // namespace garvik::platform::json
