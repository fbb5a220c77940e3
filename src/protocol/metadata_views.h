/*
 * Gives each metadata reply a plain struct and, further down, a Record specialisation that ties
 * its members to JSON keys through member pointers. Nested structs are described by their own
 * Records, so a session is built from a manifest, a summary, a page and field descriptions.
 * Nothing here runs logic or keeps state: the structs hold values and the tables are compile-time
 * constants. A new field therefore needs two edits, the member and its table entry, and an
 * optional member must be paired with an optional entry that says whether null is allowed as well
 * as absence.
 */
#pragma once
// What the page reads of the metadata program's replies (mapillary-runtime/PROTOCOL.md). garvik passes them through
// unchanged (see `passthrough` in commands/registry.h): these records describe, for the page's contract, the
// fields the page looks at, each optional where the program may leave it out. The record reader accepts a real
// reply of the program (commands/metadata_replies_test.cpp asks for one of each kind), so a renamed or
// retyped key shows there.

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

// How an operation's parameter is edited.
enum class OperationFieldType : std::uint8_t { number, text, boolean, select, list, json, path, conditions };

// One choice of a parameter: the value and its label texts. Both keys are required, so a choice
// without a label does not fit the record.
struct OperationFieldOption {
  std::string value;
  std::vector<std::string> label;
};

// The field is shown (and sent) only while the step's `key` holds one of `in`.
struct OperationFieldVisibility {
  std::string key;
  // Free JSON values rather than strings, because the parameter named by `key` may be a boolean or
  // a number as well as text.
  std::vector<platform::json::Value> in;
};

// Only key, type and label must be present. The other members narrow how the parameter is edited,
// and an empty optional means the program stated no such limit.
struct OperationField {
  std::string key;
  // The default serves only a struct built in code. In a reply the key is required and holds one
  // of the names listed in EnumNames.
  OperationFieldType type = OperationFieldType::text;
  std::vector<std::string> label;  // zh, en, es, ja
  // No list and an empty list are different states here: the first means the key was left out, the
  // second that it was sent with no choices.
  std::optional<std::vector<OperationFieldOption>> options;
  std::optional<double> min;
  std::optional<std::vector<std::string>> extensions;
  std::optional<OperationFieldVisibility> visible_when;
};

// A processing operation the program offers (a built-in one or one of an operation module).
struct MetadataOperation {
  std::string name;
  std::vector<std::string> label;
  std::optional<std::vector<std::string>> description;
  // Values are free JSON because each parameter has its own type. The map sorts by key, so the
  // order in the reply is lost; `fields`, a vector, is what keeps an order.
  std::map<std::string, platform::json::Value> defaults;
  std::vector<OperationField> fields;
};

// The list travels inside an object, as {"operations": [...]}, not as a bare array.
struct MetadataOperations {
  std::vector<MetadataOperation> operations;
};

struct MetadataTimeRange {
  // Both ends are kept as the text received; nothing here parses them or checks that start comes
  // before end.
  std::string start, end;
};

// Every member is optional, so {} is a valid summary, although the session records require the
// summary object itself.
struct MetadataSummary {
  // An absent count is not a count of zero: `count` set to 0 reports no records, while an empty
  // optional reports nothing at all.
  std::optional<std::uint64_t> count, unique_images, sequence_count;
  std::optional<MetadataTimeRange> time_range;
  std::optional<std::uint64_t> missing_coordinates, missing_dates;
};

// A raw revision or a result of a project.
struct MetadataRevision {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::uint64_t> count;
};

// A recorded download run of a project.
struct MetadataDownloadEntry {
  // The one key an entry must have; a run with nothing but its id is still accepted.
  std::string id;
  std::optional<std::string> name, revision, mode, state, job_id, server_url;
  // Free-form, so its keys are not checked by this record. A null and a missing key both end up as
  // an empty optional and cannot be told apart afterwards.
  std::optional<std::map<std::string, platform::json::Value>> snapshot;
  std::optional<std::uint64_t> created_at_millis;
};

struct MetadataSource {
  std::optional<std::string> kind;
  std::optional<double> crawling_distance_meters;
  // Three states each: true, false, or not stated. Testing the value directly without looking for
  // presence first would mix up the last two.
  std::optional<bool> outdoor_only, include_history;
  std::optional<std::string> job_id;
};

// session.json as stored.
struct MetadataManifest {
  std::optional<std::string> name, provider;
  // Longitude comes first, the opposite of the usual spoken order: [2.35, 48.85] is 2.35 east,
  // 48.85 north. The array type fixes each point at two numbers, so there is no place for an
  // altitude.
  std::optional<std::vector<std::array<double, 2>>> bounds_coordinates;  // [longitude, latitude]
  // Both lists use the same element type, so only the list an entry sits in tells a raw revision
  // from a result.
  std::optional<std::vector<MetadataRevision>> revisions, raw_revisions;
  std::optional<std::vector<MetadataDownloadEntry>> downloads;
  std::optional<MetadataSource> source;
};

// A key of the open revision's records and what its values look like.
struct MetadataFieldInfo {
  std::string key;
  std::optional<std::string> type;
  std::optional<std::uint64_t> present, missing, distinct;
  // Kept as free values because their JSON type follows the values of the key described, which
  // need not be numbers.
  std::optional<platform::json::Value> min, max;
  std::optional<std::vector<platform::json::Value>> examples;
};

struct MetadataPage {
  // The zeros are starting values for a struct built in code; all three keys are required in a
  // reply.
  std::uint64_t number = 0, total_pages = 0, total_rows = 0;
  // Each row is a map from key to value, so rows need not share the same keys. Row order is kept,
  // but the keys within a row are sorted by the map.
  std::vector<std::map<std::string, platform::json::Value>> rows;
};

// The session object: the open project at one revision, with one page of its records.
struct MetadataSession {
  // The members up to `operations` are named by metadata_session_fields, so renaming one here
  // means renaming it there and in MetadataPreparedSession too.
  std::string workspace_dir;
  std::string revision;
  MetadataManifest manifest;
  MetadataSummary summary;
  MetadataPage page;
  std::vector<MetadataFieldInfo> fields;
  std::optional<std::vector<MetadataOperation>> operations;  // when the request named operation modules
};

// The files of a download run made ready from a revision.
struct PreparedDownload {
  std::string id;
  std::optional<std::string> input_path, output_dir, image_subdir, metadata_file;
  std::optional<std::string> name;
};

// The session object of session_prepare_download, with the run it made ready.
struct MetadataPreparedSession {
  // Repeats the members of MetadataSession instead of inheriting them. The shared table refers to
  // them by name, so one missing here fails to compile.
  std::string workspace_dir;
  std::string revision;
  MetadataManifest manifest;
  MetadataSummary summary;
  MetadataPage page;
  std::vector<MetadataFieldInfo> fields;
  std::optional<std::vector<MetadataOperation>> operations;
  PreparedDownload download;
};

struct MetadataFileColumns {
  std::vector<std::string> columns;
};

struct MetadataShapeLoaded {
  std::string shape_path;
};

// What a quick fetch, export or process wrote.
struct MetadataQuickResult {
  std::uint64_t count = 0;
  std::string output_path;
};

// What the steps being edited would keep, written nowhere.
struct MetadataPreview {
  // May be missing while `after` is required, so a reader must not compute the number of dropped
  // records without checking it first.
  std::optional<std::uint64_t> before;
  std::uint64_t after = 0;
  std::vector<std::array<double, 2>> hit_points;  // [longitude, latitude]
  std::optional<platform::json::Value> buffer_geometry;  // GeoJSON, for drawing only
  std::optional<std::uint64_t> elapsed_ms;
};

// A running metadata task's progress, as the program last reported it (garvik starts it at {stage: "starting"}).
struct MetadataProgress {
  std::optional<std::string> stage;
  // Optional because the starting state carries a stage alone. Until `total` is present there is
  // nothing to divide `completed` by.
  std::optional<std::uint64_t> completed, total, images;
};

}  // namespace garvik::protocol

// Keys the program may leave out are `omit_when_absent` (`key?: T`); those it may also send as null are
// `omit_when_empty` (`key?: T | null`).
namespace garvik::platform::json {

// Names pair with enumerators by position: `select` has the value 3 and names[3] is "select".
// Insert or reorder in both places together. A new name also needs the array size raised, and a
// size raised without a name compiles but leaves an empty string at the end.
template <>
struct EnumNames<protocol::OperationFieldType> {
  static constexpr std::string_view name = "OperationFieldType";
  static constexpr std::array<std::string_view, 8> names = {"number", "text", "boolean", "select",
                                                            "list",   "json", "path",    "conditions"};
};

template <>
struct Record<protocol::OperationFieldOption> {
  using O = protocol::OperationFieldOption;
  static constexpr std::string_view name = "OperationFieldOption";
  static constexpr auto fields = std::tuple{required("value", &O::value), required("label", &O::label)};
};

// `in` is a plain member name in C++ and the JSON key as well, so no translation is needed here.
template <>
struct Record<protocol::OperationFieldVisibility> {
  using V = protocol::OperationFieldVisibility;
  static constexpr std::string_view name = "OperationFieldVisibility";
  static constexpr auto fields = std::tuple{required("key", &V::key), required("in", &V::in)};
};

// Keys are written out by hand, as with visible_when and "visibleWhen". Renaming the member leaves
// the wire format alone, while changing the string changes the contract with the page.
template <>
struct Record<protocol::OperationField> {
  using F = protocol::OperationField;
  static constexpr std::string_view name = "OperationField";
  static constexpr auto fields = std::tuple{
      required("key", &F::key),
      required("type", &F::type),
      required("label", &F::label),
      optional("options", &F::options).omit_when_absent(),
      optional("min", &F::min).omit_when_absent(),
      optional("extensions", &F::extensions).omit_when_absent(),
      optional("visibleWhen", &F::visible_when).omit_when_absent(),
  };
};

template <>
struct Record<protocol::MetadataOperation> {
  using O = protocol::MetadataOperation;
  static constexpr std::string_view name = "MetadataOperation";
  static constexpr auto fields = std::tuple{
      required("name", &O::name),
      required("label", &O::label),
      optional("description", &O::description).omit_when_absent(),
      required("defaults", &O::defaults),
      required("fields", &O::fields),
  };
};

template <>
struct Record<protocol::MetadataOperations> {
  using O = protocol::MetadataOperations;
  static constexpr std::string_view name = "MetadataOperations";
  static constexpr auto fields = std::tuple{required("operations", &O::operations)};
};

template <>
struct Record<protocol::MetadataTimeRange> {
  using R = protocol::MetadataTimeRange;
  static constexpr std::string_view name = "MetadataTimeRange";
  static constexpr auto fields = std::tuple{required("start", &R::start), required("end", &R::end)};
};

// Only timeRange may come as null; the counts are either numbers or left out.
template <>
struct Record<protocol::MetadataSummary> {
  using S = protocol::MetadataSummary;
  static constexpr std::string_view name = "MetadataSummary";
  static constexpr auto fields = std::tuple{
      optional("count", &S::count).omit_when_absent(),
      optional("uniqueImages", &S::unique_images).omit_when_absent(),
      optional("sequenceCount", &S::sequence_count).omit_when_absent(),
      optional("timeRange", &S::time_range).omit_when_empty(),
      optional("missingCoordinates", &S::missing_coordinates).omit_when_absent(),
      optional("missingDates", &S::missing_dates).omit_when_absent(),
  };
};

template <>
struct Record<protocol::MetadataRevision> {
  using R = protocol::MetadataRevision;
  static constexpr std::string_view name = "MetadataRevision";
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      optional("name", &R::name).omit_when_absent(),
      optional("count", &R::count).omit_when_absent(),
  };
};

template <>
struct Record<protocol::MetadataDownloadEntry> {
  using D = protocol::MetadataDownloadEntry;
  static constexpr std::string_view name = "MetadataDownloadEntry";
  static constexpr auto fields = std::tuple{
      required("id", &D::id),
      optional("name", &D::name).omit_when_absent(),
      optional("revision", &D::revision).omit_when_absent(),
      optional("mode", &D::mode).omit_when_absent(),
      optional("state", &D::state).omit_when_absent(),
      optional("jobId", &D::job_id).omit_when_absent(),
      optional("serverUrl", &D::server_url).omit_when_absent(),
      optional("snapshot", &D::snapshot).omit_when_empty(),
      optional("createdAtMillis", &D::created_at_millis).omit_when_absent(),
  };
};

template <>
struct Record<protocol::MetadataSource> {
  using S = protocol::MetadataSource;
  static constexpr std::string_view name = "MetadataSource";
  static constexpr auto fields = std::tuple{
      optional("kind", &S::kind).omit_when_absent(),
      optional("crawlingDistanceMeters", &S::crawling_distance_meters).omit_when_absent(),
      optional("outdoorOnly", &S::outdoor_only).omit_when_absent(),
      optional("includeHistory", &S::include_history).omit_when_absent(),
      optional("jobId", &S::job_id).omit_when_absent(),
  };
};

// No key is required, so an empty manifest object fits. Bounds alone may also be null.
template <>
struct Record<protocol::MetadataManifest> {
  using M = protocol::MetadataManifest;
  static constexpr std::string_view name = "MetadataManifest";
  static constexpr auto fields = std::tuple{
      optional("name", &M::name).omit_when_absent(),
      optional("provider", &M::provider).omit_when_absent(),
      optional("boundsCoordinates", &M::bounds_coordinates).omit_when_empty(),
      optional("revisions", &M::revisions).omit_when_absent(),
      optional("rawRevisions", &M::raw_revisions).omit_when_absent(),
      optional("downloads", &M::downloads).omit_when_absent(),
      optional("source", &M::source).omit_when_absent(),
  };
};

template <>
struct Record<protocol::MetadataFieldInfo> {
  using F = protocol::MetadataFieldInfo;
  static constexpr std::string_view name = "MetadataFieldInfo";
  static constexpr auto fields = std::tuple{
      required("key", &F::key),
      optional("type", &F::type).omit_when_absent(),
      optional("present", &F::present).omit_when_absent(),
      optional("missing", &F::missing).omit_when_absent(),
      optional("distinct", &F::distinct).omit_when_absent(),
      optional("min", &F::min).omit_when_absent(),
      optional("max", &F::max).omit_when_absent(),
      optional("examples", &F::examples).omit_when_absent(),
  };
};

template <>
struct Record<protocol::MetadataPage> {
  using P = protocol::MetadataPage;
  static constexpr std::string_view name = "MetadataPage";
  static constexpr auto fields = std::tuple{
      required("number", &P::number),
      required("totalPages", &P::total_pages),
      required("totalRows", &P::total_rows),
      required("rows", &P::rows),
  };
};

// The session object's keys, shared by the records that extend it.
template <class S>
constexpr auto metadata_session_fields() {
  // S needs all seven members under these names. A key added here reaches both session records at
  // once, so both structs must gain the member.
  return std::tuple{
      required("workspaceDir", &S::workspace_dir),
      required("revision", &S::revision),
      required("manifest", &S::manifest),
      required("summary", &S::summary),
      required("page", &S::page),
      required("fields", &S::fields),
      optional("operations", &S::operations).omit_when_absent(),
  };
}

template <>
struct Record<protocol::MetadataSession> {
  static constexpr std::string_view name = "MetadataSession";
  static constexpr auto fields = metadata_session_fields<protocol::MetadataSession>();
};

// The four path members may be null or absent, while `name` may only be absent; the page's types
// differ accordingly.
template <>
struct Record<protocol::PreparedDownload> {
  using D = protocol::PreparedDownload;
  static constexpr std::string_view name = "PreparedDownload";
  static constexpr auto fields = std::tuple{
      required("id", &D::id),
      optional("inputPath", &D::input_path).omit_when_empty(),
      optional("outputDir", &D::output_dir).omit_when_empty(),
      optional("imageSubdir", &D::image_subdir).omit_when_empty(),
      optional("metadataFile", &D::metadata_file).omit_when_empty(),
      optional("name", &D::name).omit_when_absent(),
  };
};

template <>
struct Record<protocol::MetadataPreparedSession> {
  using S = protocol::MetadataPreparedSession;
  static constexpr std::string_view name = "MetadataPreparedSession";
  static constexpr auto fields =
      std::tuple_cat(metadata_session_fields<S>(), std::tuple{required("download", &S::download)});
};

template <>
struct Record<protocol::MetadataFileColumns> {
  using C = protocol::MetadataFileColumns;
  static constexpr std::string_view name = "MetadataFileColumns";
  static constexpr auto fields = std::tuple{required("columns", &C::columns)};
};

template <>
struct Record<protocol::MetadataShapeLoaded> {
  using S = protocol::MetadataShapeLoaded;
  static constexpr std::string_view name = "MetadataShapeLoaded";
  static constexpr auto fields = std::tuple{required("shapePath", &S::shape_path)};
};

template <>
struct Record<protocol::MetadataQuickResult> {
  using Q = protocol::MetadataQuickResult;
  static constexpr std::string_view name = "MetadataQuickResult";
  static constexpr auto fields = std::tuple{required("count", &Q::count), required("outputPath", &Q::output_path)};
};

// A preview that matches nothing still sends `after` as 0 and `hitPoints` as an empty list, since
// both are required.
template <>
struct Record<protocol::MetadataPreview> {
  using P = protocol::MetadataPreview;
  static constexpr std::string_view name = "MetadataPreview";
  static constexpr auto fields = std::tuple{
      optional("before", &P::before).omit_when_absent(),
      required("after", &P::after),
      required("hitPoints", &P::hit_points),
      optional("bufferGeometry", &P::buffer_geometry).omit_when_absent(),
      optional("elapsedMs", &P::elapsed_ms).omit_when_absent(),
  };
};

template <>
struct Record<protocol::MetadataProgress> {
  using P = protocol::MetadataProgress;
  static constexpr std::string_view name = "MetadataProgress";
  static constexpr auto fields = std::tuple{
      optional("stage", &P::stage).omit_when_absent(),
      optional("completed", &P::completed).omit_when_absent(),
      optional("total", &P::total).omit_when_absent(),
      optional("images", &P::images).omit_when_absent(),
  };
};

}  // namespace garvik::platform::json
