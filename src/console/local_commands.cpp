/*
 * Runs the parse and metadata subcommands inside the console process. Parse loads the panoid
 * inputs and prints their counts and a sample. Metadata turns its options into a JSON request and
 * runs a session on it while a watch can cancel it through a shared flag. Progress goes to `err`
 * and only the final result to `out`, so the result can be piped on its own.
 */
#include "console/local_commands.h"

#include <thread>

#include <fmt/format.h>

#include "core/inputs.h"
#include "core/job_config.h"
#include "core/mapillary/metadata_session.h"
#include "platform/fs/file.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/process/interrupt.h"
#include "platform/sync/cancel_flag.h"
#include "platform/sync/clock.h"

namespace garvik::console {

namespace {

namespace json = platform::json;
using platform::sync::CancelFlag;

// Read and parse failures both come back as errors; the shape of the recipe is not checked here.
std::expected<json::Value, Error> read_recipe(const std::string& path) {
  auto text = platform::fs::read_file(path);
  if (!text) return std::unexpected(text.error());
  return json::parse_value(*text);
}

}  // namespace

// The timer starts only when a limit is set and the interrupt watcher is running. It cancels the
// work only if its sleep reports that the limit was reached.
MetadataCancelWatch::MetadataCancelWatch(CancelFlag cancel, std::uint64_t cancel_after_ms)
    : interrupt_(platform::process::InterruptWatcher::start([cancel] { cancel.set(); })) {
  if (cancel_after_ms == 0 || !interrupt_) return;
  // Capped at 2^40 milliseconds so that the conversion to a signed duration stays in range.
  const auto limit = std::chrono::milliseconds(std::min<std::uint64_t>(cancel_after_ms, 1ULL << 40));
  timer_ = std::jthread([cancel, limit, stop = stop_] {
    if (platform::sync::sleep_or_cancel(limit, stop)) cancel.set();
  });
}

// Wakes the timer before the members are destroyed. The jthread joins in its own destructor and
// would otherwise hold up the command until the limit had passed.
MetadataCancelWatch::~MetadataCancelWatch() { stop_.set(); }

std::expected<void, Error> run_parse_command(const Parse& options, std::ostream& out) {
  core::JobConfig config = core::default_job_config();
  config.input_paths = options.input;
  config.inline_panoids = options.inline_text;
  auto inputs = core::load_panoid_inputs(config);
  if (!inputs) return std::unexpected(inputs.error());
  std::string text = fmt::format("unique panoids: {}\nduplicates: {}\n", inputs->count, inputs->duplicate_count);
  for (const auto& id : inputs->sample) text += fmt::format("  {}\n", id);
  out << text << std::flush;
  return {};
}

// Steps stay an empty array when no recipe is given, which every action but "process" allows. A
// given recipe is read for any action, so an unreadable file fails them all.
std::expected<json::Value, Error> metadata_task_request(const Metadata& options) {
  json::Value steps = json::Value::array();
  if (options.recipe) {
    auto recipe = read_recipe(*options.recipe);
    if (!recipe) return std::unexpected(recipe.error());
    steps = std::move(*recipe);
  } else if (options.action == "process") {
    return std::unexpected(Error("处理元信息需要 --recipe JSON 文件"));
  }
  return json::Value{
      {"action", options.action},
      {"workspaceDir", options.workspace},
      {"bbox", options.bbox},
      {"inputPaths", options.input},
      {"steps", std::move(steps)},
      {"revision", options.revision},
      {"page", options.page},
      {"workers", options.workers},
      {"timeoutSecs", options.timeout_secs},
      {"retries", options.retries},
      {"proxyUrl", options.proxy_port ? json::Value(fmt::format("http://127.0.0.1:{}", *options.proxy_port))
                                      : json::Value(nullptr)},
  };
}

std::expected<void, Error> run_metadata_command(const Metadata& options,
                                                const platform::process::Environment& environment, std::ostream& out,
                                                std::ostream& err) {
  auto request = metadata_task_request(options);
  if (!request) return std::unexpected(request.error());
  const CancelFlag cancel;
  std::expected<json::Value, Error> result;
  {
    // The inner block ends the watch, and so its timer thread, before the result is printed.
    const MetadataCancelWatch watch(cancel, options.cancel_after_ms);
    core::mapillary::MetadataSessionHooks hooks;
    hooks.progress = [&err](json::Value progress) { err << json::write_compact(progress) << "\n" << std::flush; };
    result = core::mapillary::run_metadata_session(std::move(*request), cancel, hooks, environment);
  }
  if (!result) return std::unexpected(result.error());
  out << json::write_pretty(*result) << "\n" << std::flush;
  return {};
}

}  // namespace garvik::console
