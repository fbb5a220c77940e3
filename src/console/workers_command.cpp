/*
 * Carries out the worker and distributed job commands against a controller and prints the replies.
 * run_workers_command picks one handler by the type of the parsed command; the handler builds a
 * client, makes its request and writes the formatted view to the stream. Handlers that change
 * something obtain the pairing code before building their client, while listing and polling go
 * without it. The first failure is returned as an Error and ends the command. The request builder
 * and the table formatters do no input or output of their own, so they can be used without a
 * controller.
 */
#include "console/workers_command.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "console/config_commands.h"
#include "console/controller_access.h"
#include "console/status_lines.h"
#include "core/file_name_rule.h"
#include "core/inputs.h"
#include "core/job_config.h"
#include "core/naming.h"
#include "platform/text/utf8.h"
#include "service/service_client.h"

namespace garvik::console {

namespace {

namespace json = platform::json;
using platform::text::trim;

// Inherits the call operators of all the lambdas given to it, so that std::visit chooses among
// them by the type of the alternative. An alternative that no lambda accepts does not compile,
// which shows where a new command still needs a handler.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The first `limit` characters of a UTF-8 text (bytes past an invalid sequence count one each).
std::string first_characters(std::string_view text, std::size_t limit) {
  std::size_t at = 0;
  for (std::size_t count = 0; count < limit && at < text.size(); ++count) {
    // Moving on by at least one byte keeps the loop advancing even where the sequence length comes
    // back as 0.
    at += std::max<std::size_t>(1, platform::text::utf8_sequence_length(text, at));
  }
  return std::string(text.substr(0, std::min(at, text.size())));
}

std::expected<void, Error> list_workers(const std::string& base, std::ostream& out) {
  auto controller = console_controller(base);
  if (!controller) return std::unexpected(controller.error());
  auto reply = controller->distributed_workers(service_texts);
  if (!reply) return std::unexpected(reply.error());
  out << format_worker_table(reply->view()) << std::flush;
  return {};
}

std::expected<void, Error> set_worker_paused(const std::string& base, const std::string& node_id, bool paused,
                                             const platform::process::Environment& environment, std::ostream& out) {
  auto code = require_pairing_code(base, environment);
  if (!code) return std::unexpected(code.error());
  // The trimmed id is what gets checked and sent; the line printed at the end repeats the id as it
  // was typed.
  const std::string_view id = trim(node_id);
  if (!is_valid_node_id(id)) return std::unexpected(Error("Distributed worker node id is invalid."));
  auto controller = console_controller(base, *code);
  if (!controller) return std::unexpected(controller.error());
  auto reply = controller->set_worker_paused(id, paused, distributed_texts);
  if (!reply) return std::unexpected(reply.error());
  // The reply may lack the worker or its state. The change was accepted all the same, so the line
  // is printed with "?" as the state.
  const auto& worker = reply->view().worker;
  out << fmt::format("worker {} {} (state={})\n", node_id, paused ? "paused" : "resumed",
                     worker && worker->state ? *worker->state : "?")
      << std::flush;
  return {};
}

std::expected<void, Error> list_jobs(const WorkerJobList& options, const std::string& base, std::ostream& out) {
  // Holds the limit between 1 and 50: 0 becomes 1 and 200 becomes 50.
  const std::uint64_t limit = options.limit == 0 ? 1 : std::min<std::uint64_t>(options.limit, 50);
  auto controller = console_controller(base);
  if (!controller) return std::unexpected(controller.error());
  auto reply = controller->distributed_jobs(limit, service_texts);
  if (!reply) return std::unexpected(reply.error());
  out << format_job_table(reply->view(), base) << std::flush;
  return {};
}

// The checks run from local to remote: options first, then the panorama inputs, then the pairing
// code, and the request last. A mistake in the options therefore costs neither reading the inputs
// nor a call to the controller.
std::expected<void, Error> create_job(const WorkerJobCreate& options, const std::optional<std::string>& server,
                                      const platform::process::Environment& environment, std::ostream& out) {
  if (trim(options.output).empty()) {
    return std::unexpected(Error("--output is required and is always resolved on the controller"));
  }
  auto size = parse_resize(options.resize);
  if (!size) return std::unexpected(size.error());
  // Refused here in the words a local job uses, before any panorama list is read or the controller asked.
  if (auto named = core::check_naming_template(options.naming_template); !named) return named;
  if (auto named = core::check_template_names(options.naming_template); !named) return named;
  // The default config serves only to carry the two input sources into the loader; the job's own
  // settings go from the options straight into the request.
  core::JobConfig config = core::default_job_config();
  config.input_paths = options.input;
  config.inline_panoids = options.inline_text;
  auto inputs = core::load_panoid_inputs(config);
  if (!inputs) return std::unexpected(inputs.error());
  if (inputs->panoids.empty()) return std::unexpected(Error("no panoids for the distributed job"));
  const std::string base = resolve_service_url(server, environment);
  auto code = require_pairing_code(base, environment);
  if (!code) return std::unexpected(code.error());
  auto controller = console_controller(base, *code);
  if (!controller) return std::unexpected(controller.error());
  // Taken now because the next statement moves the list away, and the count is still needed for
  // the printed line.
  const std::size_t count = inputs->panoids.size();
  auto reply = controller->create_distributed_job(distributed_job_request(options, std::move(inputs->panoids), *size),
                                                  distributed_texts);
  if (!reply) return std::unexpected(reply.error());
  const protocol::DistributedJob& job = reply->view();
  // Without an id the user could neither poll nor cancel the job, so such a reply is an error even
  // though the request itself went through.
  if (!reply->has(&protocol::DistributedJob::job_id)) {
    return std::unexpected(Error("backend did not return a distributed job id"));
  }
  out << fmt::format("created distributed job {} with {} panoids\n", job.job_id, count)
      << distributed_job_status_line(job, std::nullopt) << std::flush;
  return {};
}

// Repeats request, line and pause until the job reaches a terminal state. There is no retry: a
// client that cannot be built or a failed request ends the polling with its error.
std::expected<void, Error> poll_job(const WorkerJobPoll& options, const std::string& base, std::ostream& out) {
  // Lives outside the loop because the speed comes from the difference between polls. The first
  // line has no speed, since the first sample only sets the baseline.
  ThroughputEstimator estimator;
  // The cap, roughly 35 years, keeps an unsigned interval from turning negative in the signed
  // millisecond count. It also still fits when the duration is converted to nanoseconds, at about
  // 1.1e18 of a possible 9.2e18.
  const auto interval = std::chrono::milliseconds(std::min<std::uint64_t>(options.interval_ms, 1ULL << 40));
  while (true) {
    auto controller = console_controller(base);
    if (!controller) return std::unexpected(controller.error());
    auto reply = controller->distributed_job(options.job_id, service_texts);
    if (!reply) return std::unexpected(reply.error());
    const protocol::DistributedJob& job = reply->view();
    const std::uint64_t completed = job.progress ? job.progress->completed.value_or(0) : 0;
    const auto speed = update_throughput_estimate(estimator, std::chrono::steady_clock::now(), completed);
    // Printed before the state is tested, so the final state appears too, and flushed so that each
    // line shows before the pause.
    out << distributed_job_status_line(job, speed) << std::flush;
    if (is_terminal_job_state(job.state)) return {};
    // With an interval of 0 the next request follows at once; the estimator then ignores samples
    // less than 0.25 s after the last accepted one.
    if (interval.count() > 0) std::this_thread::sleep_for(interval);
  }
}

std::expected<void, Error> cancel_job(const WorkerJobCancel& options, const std::string& base,
                                      const platform::process::Environment& environment, std::ostream& out) {
  auto code = require_pairing_code(base, environment);
  if (!code) return std::unexpected(code.error());
  auto controller = console_controller(base, *code);
  if (!controller) return std::unexpected(controller.error());
  auto reply = controller->cancel_distributed_job(options.job_id, distributed_texts);
  if (!reply) return std::unexpected(reply.error());
  // The status line comes from the reply to the cancel request, so it shows the state the
  // controller reported there. No speed is passed, as a single reply gives nothing to compare
  // with.
  out << fmt::format("cancelled distributed job {}\n", options.job_id)
      << distributed_job_status_line(reply->view(), std::nullopt) << std::flush;
  return {};
}

}  // namespace

bool is_valid_node_id(std::string_view id) {
  // Trimming happens on a local view, so a padded id passes while the caller's text keeps its
  // spaces. A caller that sends the id on must trim it as well, as set_worker_paused does.
  id = trim(id);
  if (!id.starts_with("node_")) return false;
  // Skips the five characters of the prefix, so the length limits apply to the rest alone:
  // "node_ab" leaves two characters and is refused, "node_abc" is accepted.
  const std::string_view rest = id.substr(5);
  return rest.size() >= 3 && rest.size() <= 80 && std::ranges::all_of(rest, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
         });
}

// Builds two objects, the job options and the payload, and hands them over with the ids. The
// overwrite flag and the upload-back mode are written into both, so a change to either has to be
// made in both places.
std::string distributed_job_request(const WorkerJobCreate& options, std::vector<std::string> panoids,
                                    const ResizeChoice& size) {
  json::Value job_options = {{"storageMode", "upload-back"}, {"outputDir", options.output}, {"overwrite", options.overwrite}};
  // A blank name leaves the key out altogether. The cut counts characters and not bytes, so it
  // does not split a multi-byte character.
  if (const std::string_view name = trim(options.name); !name.empty()) job_options["name"] = first_characters(name, 120);
  // A dimension that was not chosen is sent as an explicit null, with its key still present.
  const auto dimension = [](const std::optional<std::uint32_t>& value) {
    return value ? json::Value(*value) : json::Value(nullptr);
  };
  // Out-of-range numbers are moved to the nearest limit instead of being refused: zoom 0 becomes 1
  // and 9 becomes 5, a JPEG quality of 30 becomes 50.
  const json::Value payload = {{"outputMode", "upload-back"},
                                {"namingTemplate", options.naming_template},
                                {"image",
                                 {{"zoom", options.zoom == 0 ? 1 : std::min<int>(options.zoom, 5)},
                                  {"width", dimension(size.width)},
                                  {"height", dimension(size.height)},
                                  {"jpegQuality", std::clamp<int>(options.jpeg_quality, 50, 100)},
                                  {"saveDepthMaps", options.depth_maps},
                                  {"overwrite", options.overwrite}}}};
  return service::distributed_job_body(job_options, std::move(panoids), payload);
}

std::string format_worker_table(const protocol::DistributedWorkerList& list) {
  // A reply without the list and one with an empty list read the same to the user.
  if (!list.workers || list.workers->empty()) return "no workers registered\n";
  // The widths are minimums: fmt pads short values but does not cut long ones, so a long name
  // pushes the rest of its row to the right. The row format below has to keep the same widths.
  std::string table =
      fmt::format("{:<14} {:<10} {:<24} {:<10} {:<18} protocol\n", "node", "state", "name", "capacity", "current");
  for (const auto& worker : *list.workers) {
    const std::uint64_t capacity = worker.capacity ? worker.capacity->max_workers.value_or(0) : 0;
    table += fmt::format("{:<14} {:<10} {:<24} {:<10} {:<18} {}\n", worker.node_id, worker.state.value_or(""),
                         worker.name.value_or(""), capacity, format_worker_current(worker),
                         worker.protocol_version.value_or(""));
    // The metrics go on an indented line of their own under the worker, and only when the reply
    // has them.
    if (const auto& metrics = worker.metrics) {
      table += fmt::format("  metrics: ok={} failed={} {:.0f} img/min\n", metrics->success.value_or(0),
                           metrics->failed.value_or(0), metrics->images_per_minute.value_or(0.0));
    }
  }
  return table;
}

std::string format_job_table(const protocol::DistributedJobList& list, std::string_view base) {
  if (!list.jobs || list.jobs->empty()) return fmt::format("no distributed jobs recorded on {}\n", base);
  // DONE is 10 wide to match the 4, slash and 5 of "completed/total" in the rows, and PCT is 7
  // wide for 6 digits and the percent sign. Changing one format means changing the other.
  std::string table = fmt::format("{:<22} {:<22} {:>10} {:<12} {:>7} CITY\n", "JOB", "STATE", "DONE", "FAILED", "PCT");
  for (const auto& job : *list.jobs) {
    const protocol::ControllerJobProgress progress = job.progress.value_or(protocol::ControllerJobProgress{});
    const std::uint64_t total = progress.total.value_or(0);
    const std::uint64_t completed = progress.completed.value_or(0);
    const std::uint64_t failed = progress.failed.value_or(0);
    const double percent = completion_percent(total, completed, failed);
    const std::string output_dir = job.options ? job.options->output_dir.value_or("") : "";
    // The failed and skipped counts are first joined into one text, so that the column width pads
    // them as a single cell. A job without an id shows "-", and one without an output folder gets
    // "?" from the label.
    table += fmt::format("{:<22} {:<22} {:>4}/{:<5} {:<12} {:>6.1f}% {}\n", job.job_id.empty() ? "-" : job.job_id,
                         job.state, completed, total,
                         fmt::format("{} (skip {})", failed, progress.skipped_existing.value_or(0)), percent,
                         output_dir_label(output_dir));
  }
  return table;
}

std::expected<void, Error> run_workers_command(const WorkersCommand& command, const std::optional<std::string>& server,
                                               const platform::process::Environment& environment, std::ostream& out) {
  // The address is resolved when a handler asks for it, not up front. create_job receives the
  // server option instead, so its local checks come before the address is worked out.
  const auto base = [&] { return resolve_service_url(server, environment); };
  return std::visit(
      Overloaded{
          [&](const WorkersList&) { return list_workers(base(), out); },
          [&](const WorkersPause& options) { return set_worker_paused(base(), options.node_id, true, environment, out); },
          [&](const WorkersResume& options) {
            return set_worker_paused(base(), options.node_id, false, environment, out);
          },
          [&](const WorkersJob& job) {
            // Job commands are a variant inside the outer one, hence the second visit. Every
            // lambda at both levels has to return the same type, as std::visit requires.
            return std::visit(
                Overloaded{
                    [&](const WorkerJobList& options) { return list_jobs(options, base(), out); },
                    [&](const WorkerJobCreate& options) { return create_job(options, server, environment, out); },
                    [&](const WorkerJobPoll& options) { return poll_job(options, base(), out); },
                    [&](const WorkerJobCancel& options) { return cancel_job(options, base(), environment, out); },
                },
                job.command);
          },
      },
      command);
}

}  // namespace garvik::console
