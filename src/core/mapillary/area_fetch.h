#pragma once
// The Mapillary area-fetch program: how it is found, and one run of it for a download job. The job writes one
// compact JSON request to the program's standard input, reads one JSON value per line from its standard output
// (progress, and the path of the complete metadata file it wrote) and keeps the last 12 lines of its standard
// error for the failure message, with the access token replaced. A cancel kills the program; so does any failure,
// because the child is killed when its handle is dropped.

#include <expected>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "core/job_config.h"
#include "core/live_status.h"
#include "platform/error/error.h"
#include "platform/json/value.h"
#include "platform/process/child_process.h"
#include "platform/process/environment.h"
#include "platform/sync/cancel_flag.h"

namespace garvik::core::mapillary {

// GARVIK_MAPILLARY_RUNTIME as it is; else GARVIK_MAPILLARY_PYTHON running the source tree's fetch.py; else
// garvik-mapillary beside the running program. Starts nothing.
std::expected<platform::process::Command, Error> mapillary_runtime_command(
    const platform::process::Environment& environment = platform::process::process_environment());

// The program started with pipes for its three standard streams, killed if its handle goes before it has ended.
// A failed start is `start_error` with the system's text as its cause.
std::expected<platform::process::ChildProcess, Error> start_mapillary_runtime(
    std::string start_error, const platform::process::Environment& environment);

// The request a job writes: keys in ascending order, as a free JSON object keeps them.
std::expected<platform::json::Value, Error> area_fetch_request(
    const JobConfig& config, const platform::process::Environment& environment = platform::process::process_environment());

// Reads a pipe to its end, line by line, keeping the last 12 lines joined with "\n". Ends early with "cancelled"
// when the flag is set. A line that is not UTF-8 is an error.
std::expected<std::string, Error> collect_stderr_tail(int fd, const platform::sync::CancelFlag& stop);
// The whole pipe as UTF-8 text.
std::expected<std::string, Error> read_pipe_to_string(int fd, const platform::sync::CancelFlag& stop);

// Every occurrence of `from` in `text` replaced by `to`; an empty `from` changes nothing.
void replace_all(std::string& text, std::string_view from, std::string_view to);

// Reads the program's standard error on a thread of its own, so a chatty program never blocks on a full pipe
// while standard output is read. Stopped (and waited for) when it goes, before the child's pipes are closed.
class StderrTask {
 public:
  using Reader = std::expected<std::string, Error> (*)(int fd, const platform::sync::CancelFlag& stop);
  StderrTask(int fd, Reader reader);
  ~StderrTask();
  StderrTask(const StderrTask&) = delete;
  StderrTask& operator=(const StderrTask&) = delete;
  std::expected<std::string, Error> wait() { return result_.get(); }
  void stop() { stop_.set(); }

 private:
  platform::sync::CancelFlag stop_;
  std::future<std::expected<std::string, Error>> result_;
};

// Runs the program for the job's bounding box in stage "metadata", showing its progress as the job's only stage
// entry; the path of the complete metadata file it reports.
std::expected<std::filesystem::path, Error> fetch_mapillary_area(
    const JobConfig& config, LiveJobStatus& status, const platform::sync::CancelFlag& cancel,
    const platform::process::Environment& environment = platform::process::process_environment());

// fetch_mapillary_area, then the ids of the file it wrote, in file order; sets the config's metadataFile to it.
std::expected<std::vector<std::string>, Error> run_mapillary_area_fetch(JobConfig& config, LiveJobStatus& status,
                                                                        const platform::sync::CancelFlag& cancel);

}  // namespace garvik::core::mapillary
