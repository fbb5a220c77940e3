/*
 * Carries out the area subcommands by turning parsed options into service calls and writing the
 * replies as text to out. run_area_command picks a handler by the type held in the command
 * variant. A handler checks its input, obtains a controller for the service URL, makes its call
 * and returns at the first error; strategy_list probes the service status instead. No state is
 * kept between handlers, so poll, cancel and result work from a job id given by the caller, such
 * as the one start prints. Only start adds a history entry, and only result saves an export.
 */
#include "console/area_command.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "commands/area_checks.h"
#include "commands/area_export_files.h"
#include "console/config_commands.h"
#include "console/config_store.h"
#include "console/controller_access.h"
#include "console/status_command.h"
#include "console/status_lines.h"
#include "core/wall_clock.h"
#include "platform/json/writer.h"

namespace garvik::console {

namespace {

namespace json = platform::json;

// Merges the lambdas given to std::visit into one overload set: the using declaration brings in
// each base's call operator, so the call is resolved by the type of the alternative held.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// JSON has no notation for infinity or NaN, so a non-finite number is written as null.
json::Value coordinate(double value) { return std::isfinite(value) ? json::Value(value) : json::Value(nullptr); }

// The list starts as an explicit array, so no points give an empty array and not null;
// area_job_request relies on that to tell an empty seed list from an absent one.
json::Value points_value(const std::vector<AreaPoint>& points) {
  json::Value list = json::Value::array();
  for (const auto& point : points) list.push_back({{"lat", coordinate(point.lat)}, {"lng", coordinate(point.lng)}});
  return list;
}

std::expected<void, Error> strategy_list(const std::string& base, std::ostream& out) {
  auto report = probe_service_status(base);
  if (!report) return std::unexpected(report.error());
  // version and area refer into report without copying, so report has to stay alive until the
  // table is built.
  const auto& version = report->version;
  // A missing version, missing area metadata, missing strategies and an empty strategy list all
  // end in the same error below.
  const auto* area = version && version->area_metadata ? &*version->area_metadata : nullptr;
  if (area == nullptr || !area->strategies || area->strategies->empty()) {
    return std::unexpected(Error("backend did not advertise area strategies (is the local service new enough?)"));
  }
  std::string table = fmt::format("{:<18} label\n", "key");
  for (const auto& strategy : *area->strategies) {
    // Keys are padded to 18 columns to line up with the header; a strategy without a name keeps
    // its row with an empty label.
    table += fmt::format("{:<18} {}\n", area_strategy_key(strategy), strategy.name.value_or(""));
  }
  out << table << std::flush;
  return {};
}

// The polygon is parsed before a controller is requested, so bad bounds are reported first. The
// plan is printed as the JSON of the reply, without interpreting it.
std::expected<void, Error> tiles_plan(const AreaTilesPlan& options, const std::string& base, std::ostream& out) {
  auto polygon = parse_bounds(options.bounds, options.bounds_file);
  if (!polygon) return std::unexpected(polygon.error());
  auto controller = console_controller(base);
  if (!controller) return std::unexpected(controller.error());
  auto reply = controller->plan_area_tiles(json::Value{{"boundsCoordinates", points_value(*polygon)}}, service_texts);
  if (!reply) return std::unexpected(reply.error());
  out << json::write_pretty(*reply) << "\n" << std::flush;
  return {};
}

// All input, including the files, is read and checked before the controller is obtained, so a
// mistake in the options cannot leave a job behind. History is written last, once a job id is
// known.
std::expected<void, Error> start(const AreaStart& options, const std::optional<std::string>& server,
                                 const platform::process::Environment& environment, std::ostream& out,
                                 std::ostream& err) {
  auto polygon = parse_bounds(options.bounds, options.bounds_file);
  if (!polygon) return std::unexpected(polygon.error());
  auto distance = area_crawl_distance(options);
  if (!distance) return std::unexpected(distance.error());
  // Stays unset without a seed file, which the request shows as null. Seeds come straight from
  // read_polygon_file, so they are neither closed nor held to three points as the bounds are.
  std::optional<std::vector<AreaPoint>> seeds;
  if (options.seed_file) {
    auto read = read_polygon_file(*options.seed_file);
    if (!read) return std::unexpected(read.error());
    seeds = std::move(*read);
  }
  const json::Value request = area_job_request(options, *polygon, *distance, seeds);
  // Taken before the call, so the start time in the history does not include the wait for the
  // reply.
  const std::int64_t started_at = core::unix_millis_now();
  const std::string base = resolve_service_url(server, environment);

  // Only the polygon and the distance are copied into the checked record; the strategy, filters
  // and seeds do not take part in this validation.
  protocol::AreaMetadataRequest checked;
  checked.bounds_coordinates = *polygon;
  checked.crawling_distance_meters = *distance;
  if (auto valid = commands::validate_area_metadata_request(checked); !valid) {
    return std::unexpected(Error(fmt::format("Invalid area request: {}", valid.error().message())));
  }

  auto controller = console_controller(base);
  if (!controller) return std::unexpected(controller.error());
  auto reply = controller->start_area_job(request, service_texts);
  if (!reply) return std::unexpected(reply.error());
  const protocol::AreaMetadataJob& job = reply->view();
  // The id is what the later subcommands need, so a reply without one is an error that quotes the
  // whole reply in compact form.
  if (!reply->has(&protocol::AreaMetadataJob::job_id)) {
    return std::unexpected(
        Error(fmt::format("backend did not return a job id: {}", json::write_compact(reply->value()))));
  }
  out << fmt::format("started area job {}\n", job.job_id) << area_job_status_line(job) << std::flush;

  HistoryEntry entry;
  entry.kind = "area";
  entry.id = job.job_id;
  entry.command = "area-start";
  // A reply that carries no state is recorded as running, since the job has just been accepted
  // with an id.
  entry.state = reply->has(&protocol::AreaMetadataJob::state) ? job.state : "running";
  entry.started_at_millis = started_at;
  // With neither a strategy nor a distance option the summary reads "strategy=default
  // distance=463m".
  entry.summary = fmt::format("strategy={} distance={}m", options.strategy.value_or("default"), distance_text(*distance));
  record_history(std::move(entry), environment, err);
  return {};
}

std::expected<void, Error> poll(const AreaPoll& options, const std::string& base, std::ostream& out) {
  // The cap of 2^40 ms, about 34.8 years, keeps a huge option value within the signed range of
  // chrono, also when it is counted in nanoseconds.
  const auto interval = std::chrono::milliseconds(std::min<std::uint64_t>(options.interval_ms, 1ULL << 40));
  // There is no time limit: the loop ends at a terminal state or at the first error, without
  // retrying. A controller is obtained anew in each round.
  while (true) {
    auto controller = console_controller(base);
    if (!controller) return std::unexpected(controller.error());
    auto reply = controller->area_job(options.job_id, service_texts);
    if (!reply) return std::unexpected(reply.error());
    // Printed before the state is tested, so the terminal state gets its own line too.
    out << area_job_status_line(reply->view()) << std::flush;
    if (is_terminal_job_state(reply->view().state)) return {};
    // An interval of 0 asks again at once.
    if (interval.count() > 0) std::this_thread::sleep_for(interval);
  }
}

// Passes area_service_texts to the controller, where the other controller calls here pass
// service_texts.
std::expected<void, Error> cancel(const AreaCancel& options, const std::string& base, std::ostream& out) {
  auto controller = console_controller(base);
  if (!controller) return std::unexpected(controller.error());
  auto reply = controller->cancel_area_job(options.job_id, area_service_texts);
  if (!reply) return std::unexpected(reply.error());
  out << fmt::format("cancelled area job {}\n", options.job_id) << area_job_status_line(reply->view()) << std::flush;
  return {};
}

// Nothing is printed until the export has been saved, so a failed save leaves out untouched.
std::expected<void, Error> result(const AreaResult& options, const std::string& base, std::ostream& out) {
  auto controller = console_controller(base);
  if (!controller) return std::unexpected(controller.error());
  auto reply = controller->area_result(options.job_id, false, service_texts);
  if (!reply) return std::unexpected(reply.error());
  auto saved = commands::save_area_metadata_export(reply->value(), options.output, core::unix_millis_now());
  if (!saved) return std::unexpected(saved.error());
  std::string report = fmt::format("saved area result {} into {}\n", options.job_id, saved->output_path);
  const protocol::AreaResultCounts& counts = reply->view();
  // A count missing from the reply is shown as 0, so a 0 here can also mean that it was not
  // reported.
  report += fmt::format("counts: checked={} success={} errors={} uniquePanoids={}\n",
                        counts.checked_locations.value_or(0), counts.success_results.value_or(0),
                        counts.error_results.value_or(0), counts.unique_pano_ids.value_or(0));
  const auto& files = saved->files;
  // Pairs each label with a pointer into saved->files, which avoids copying the paths but ties the
  // array to the lifetime of saved. The array order is the print order.
  const std::array<std::pair<const char*, const std::string*>, 6> named{{{"json", &files.json},
                                                                         {"panoidsTxt", &files.panoids_txt},
                                                                         {"metadataCsv", &files.metadata_csv},
                                                                         {"successJson", &files.success_json},
                                                                         {"errorsJson", &files.errors_json},
                                                                         {"summaryJson", &files.summary_json}}};
  for (const auto& [name, path] : named) report += fmt::format("  {}: {}\n", name, *path);
  out << report << std::flush;
  return {};
}

}  // namespace

// Unset options are still sent: strategy and seedPoints as null, the text filters as empty strings
// and sampleSize as 0. The indoor flag is inverted, so by default outdoorOnly is true.
json::Value area_job_request(const AreaStart& options, const std::vector<AreaPoint>& polygon, double distance_m,
                             const std::optional<std::vector<AreaPoint>>& seeds) {
  return json::Value{
      {"strategy", options.strategy ? json::Value(*options.strategy) : json::Value(nullptr)},
      {"boundsCoordinates", points_value(polygon)},
      {"crawlingDistanceMeters", coordinate(distance_m)},
      {"options", {{"outdoorOnly", !options.include_indoor}, {"searchType", "SVV_TILE_RPC_PHOTO"}}},
      {"filters",
       {{"date", {{"from", options.date_from.value_or("")}, {"to", options.date_to.value_or("")}}},
        {"copyright", options.copyright.value_or("")},
        {"sampleSize", options.sample_size.value_or(0)}}},
      {"seedPoints", seeds ? points_value(*seeds) : json::Value(nullptr)},
  };
}

// An explicit distance is returned as given, even when a density is also set, and that density is
// then not parsed. The range is left to the validation in start.
std::expected<double, Error> area_crawl_distance(const AreaStart& options) {
  if (options.distance_m) return *options.distance_m;
  if (options.density) return parse_density(*options.density);
  return 463.0;
}

std::string distance_text(double metres) {
  // Fixed notation can need over 300 characters for very large or very small doubles, which 400
  // covers. A whole 463.0 becomes "463" and 12.5 stays "12.5".
  std::array<char, 400> text{};
  auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), metres, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", metres);
  return std::string(text.data(), end);
}

// The lambdas must share one return type for std::visit. start gets the server and environment
// themselves, because it resolves the URL after reading its files and needs the environment again
// for the history.
std::expected<void, Error> run_area_command(const AreaCommand& command, const std::optional<std::string>& server,
                                            const platform::process::Environment& environment, std::ostream& out,
                                            std::ostream& err) {
  return std::visit(
      Overloaded{
          [&](const AreaStrategy&) { return strategy_list(resolve_service_url(server, environment), out); },
          [&](const AreaTilesPlan& options) { return tiles_plan(options, resolve_service_url(server, environment), out); },
          [&](const AreaStart& options) { return start(options, server, environment, out, err); },
          [&](const AreaPoll& options) { return poll(options, resolve_service_url(server, environment), out); },
          [&](const AreaCancel& options) { return cancel(options, resolve_service_url(server, environment), out); },
          [&](const AreaResult& options) { return result(options, resolve_service_url(server, environment), out); },
      },
      command);
}

}  // namespace garvik::console
