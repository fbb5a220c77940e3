/*
 * Finds and runs an external program that collects Mapillary metadata for a bounding box, then
 * loads the ids it gathered. A job enters through run_mapillary_area_fetch, which has
 * fetch_mapillary_area start the child and send it one JSON request. The calling thread then takes
 * progress and the result path from standard output while a StderrTask gathers the error text on a
 * second thread. Progress goes into the shared job status under its mutex. The exit status is
 * judged once standard output has ended, and a reported path counts only if the program succeeded.
 */
#include "core/mapillary/area_fetch.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include <fmt/format.h>

#include "core/mapillary/metadata_file.h"
#include "core/mapillary_checks.h"
#include "platform/fs/file.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/sync/line_reader.h"
#include "platform/text/utf8.h"

#ifndef GARVIK_MAPILLARY_DEV_SCRIPT
#define GARVIK_MAPILLARY_DEV_SCRIPT ""
#endif

namespace garvik::core::mapillary {

namespace fs = std::filesystem;
namespace json = platform::json;
namespace process = platform::process;
namespace sync = platform::sync;

namespace {

constexpr std::size_t stderr_tail_lines = 12;

// A value that is not valid UTF-8 counts as unset, so the lookup moves on to its next choice. A
// value that is set but empty is still returned.
std::optional<std::string> unicode_setting(const process::Environment& environment, std::string_view name) {
  auto value = environment.get(name);
  if (!value || !platform::text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// The error_code overload keeps a missing or unreadable path from throwing; such a path simply
// gives false.
bool regular_file_at(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

void show_progress(LiveJobStatus& status, std::uint64_t completed, std::uint64_t total) {
  // The whole list is replaced under the lock, so a reader that takes the same lock sees either
  // the old entry or the new one.
  std::lock_guard lock(status.mutex);
  status.status.stage_progress = {JobStageProgress{"metadata", "Mapillary 元信息", total, completed, 0, "active"}};
}

// Signed and unsigned values are read apart so that a count above the signed 64-bit range is kept.
// A missing key, a non-integer or a negative number gives nothing, and the caller then skips the
// update.
std::optional<std::uint64_t> non_negative_integer(const json::Value& value, const char* key) {
  auto it = value.find(key);
  if (it == value.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

}  // namespace

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty search text matches at every position, so the loop below would keep inserting without
  // end.
  if (from.empty()) return;
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again: "a" to "aa" turns "aba" into "aabaa".
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The thread starts inside this initializer. stop_ is declared before result_, so the flag is
// already built when the lambda copies it.
StderrTask::StderrTask(int fd, Reader reader)
    : result_(std::async(std::launch::async, [fd, reader, stop = stop_] { return reader(fd, stop); })) {}

StderrTask::~StderrTask() {
  stop_.set();
  // After wait() has taken the result the future is no longer valid, and waiting on it again would
  // be undefined.
  if (result_.valid()) result_.wait();
}

// The first setting present decides. If it names a program that cannot run, or the script is
// missing, the later choices are not tried.
std::expected<process::Command, Error> mapillary_runtime_command(const process::Environment& environment) {
  process::Command command;
  if (auto runtime = unicode_setting(environment, "GARVIK_MAPILLARY_RUNTIME")) {
    command.program = *runtime;
    return command;
  }
  if (auto python = unicode_setting(environment, "GARVIK_MAPILLARY_PYTHON")) {
    const fs::path script(GARVIK_MAPILLARY_DEV_SCRIPT);
    if (script.empty() || !regular_file_at(script)) return std::unexpected(Error("找不到 Mapillary 区域获取脚本"));
    command.program = *python;
    command.args = {"-u", script.string()};
    command.env.emplace_back("PYTHONIOENCODING", "utf-8");
    return command;
  }
  std::error_code error;
  // Resolves the running binary itself, so the launcher is found whatever the current directory
  // is.
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(Error(platform::fs::os_error_text(error.value())));
  if (!self.has_parent_path()) return std::unexpected(Error("无法确定程序目录"));
  fs::path launcher = self.parent_path() / "garvik-mapillary";
  if (!regular_file_at(launcher)) {
    return std::unexpected(
        Error("区域获取需要安装包中的 garvik-mapillary，或通过 GARVIK_MAPILLARY_PYTHON 指定已安装依赖的 Python"));
  }
  command.program = launcher.string();
  return command;
}

std::expected<process::ChildProcess, Error> start_mapillary_runtime(std::string start_error,
                                                                   const process::Environment& environment) {
  auto command = mapillary_runtime_command(environment);
  if (!command) return std::unexpected(std::move(command.error()));
  command->env.emplace_back("PYTHONIOENCODING", "utf-8");
  command->stdin_mode = command->stdout_mode = command->stderr_mode = process::Stdio::pipe;
  // Covers every early return of the caller: dropping the handle is enough to end the program.
  command->kill_on_drop = true;
  auto child = process::ChildProcess::spawn(*command);
  if (!child) return std::unexpected(std::move(child.error()).context(std::move(start_error)));
  return child;
}

std::expected<json::Value, Error> area_fetch_request(const JobConfig& config, const process::Environment& environment) {
  auto token = mapillary_access_token(config.mapillary, environment);
  if (!token) return std::unexpected(std::move(token.error()));
  json::Value request = json::Value::object();
  request["accessToken"] = *token;
  json::Value bbox = json::Value::array();
  // Without a bounding box the request carries an empty array, while a missing proxy below is sent
  // as null.
  if (config.mapillary.bbox) {
    for (double v : *config.mapillary.bbox) bbox.push_back(v);
  }
  request["bbox"] = bbox;
  request["outputDir"] = config.output_dir;
  request["proxyUrl"] = config.proxy_url ? json::Value(*config.proxy_url) : json::Value();
  request["retries"] = config.metadata_retries;
  request["timeoutSecs"] = config.request_timeout_secs;
  request["workers"] = static_cast<std::uint64_t>(config.workers);
  return request;
}

std::expected<std::string, Error> collect_stderr_tail(int fd, const sync::CancelFlag& stop) {
  sync::LineReader reader(fd);
  std::deque<std::string> tail;
  while (true) {
    // The result has two layers: an error is a failed or cancelled read, and an empty optional is
    // the end of the stream.
    auto line = reader.read_line(stop);
    if (!line) return std::unexpected(std::move(line.error()));
    if (!*line) break;
    if (!platform::text::is_valid_utf8(**line)) return std::unexpected(Error("stream did not contain valid UTF-8"));
    // Dropping the oldest line before adding one bounds the memory used, however much the program
    // prints.
    if (tail.size() == stderr_tail_lines) tail.pop_front();
    tail.push_back(std::move(**line));
  }
  std::string joined;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += tail[i];
  }
  return joined;
}

std::expected<std::string, Error> read_pipe_to_string(int fd, const sync::CancelFlag& stop) {
  std::string text;
  char chunk[8192];
  while (!stop.is_set()) {
    // Waits in short slices so a stop is noticed while a live program keeps its pipe open and silent.
    pollfd ready{fd, POLLIN, 0};
    int polled = ::poll(&ready, 1, 25);
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return std::unexpected(Error(platform::fs::os_error_text(errno)));
    if (polled == 0) continue;
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(Error(platform::fs::os_error_text(errno)));
    if (got == 0) {
      // Checked once over the whole text, since a character of several bytes can be split between
      // two reads.
      if (!platform::text::is_valid_utf8(text)) return std::unexpected(Error("stream did not contain valid UTF-8"));
      return text;
    }
    text.append(chunk, static_cast<std::size_t>(got));
  }
  return std::unexpected(sync::cancelled_error());
}

std::expected<fs::path, Error> fetch_mapillary_area(const JobConfig& config, LiveJobStatus& status,
                                                    const sync::CancelFlag& cancel,
                                                    const process::Environment& environment) {
  set_job_stage(status, JobStage::metadata);
  // Started before the request is built, so a program that cannot start is reported ahead of a
  // missing token.
  auto child = start_mapillary_runtime("无法启动 Mapillary 区域获取程序", environment);
  if (!child) return std::unexpected(std::move(child.error()));

  auto request = area_fetch_request(config, environment);
  if (!request) return std::unexpected(std::move(request.error()));
  if (auto written = child->write_stdin(request->dump()); !written) return std::unexpected(std::move(written.error()));
  // Closing the pipe gives the program an end of file after the single request.
  child->close_stdin();

  // Declared after the child and so destroyed before it: on an early return the reader has
  // finished before the pipe it reads is closed.
  StderrTask stderr_task(child->stderr_fd(), collect_stderr_tail);
  sync::LineReader lines(child->stdout_fd());
  std::optional<std::string> result;
  while (true) {
    auto line = lines.read_line(cancel);
    // Both tests must hold, so an ordinary read error that arrives during a cancel is reported as
    // itself below. The child is killed and then waited for before the cancelled answer goes back.
    if (!line && cancel.is_set() && sync::is_cancelled(line.error())) {
      if (auto killed = child->kill(); !killed) return std::unexpected(std::move(killed.error()));
      if (auto waited = child->wait(); !waited) return std::unexpected(std::move(waited.error()));
      stderr_task.stop();
      return std::unexpected(
          Error("区域获取已取消；重新启动相同区域时继续读取缓存", Error::Kind::cancelled));
    }
    if (!line) return std::unexpected(std::move(line.error()));
    if (!*line) break;
    if (!platform::text::is_valid_utf8(**line)) return std::unexpected(Error("stream did not contain valid UTF-8"));
    auto value = json::parse_value(**line);
    // An empty line is not JSON and ends the run with this error, whereas valid JSON that is not
    // an object is skipped.
    if (!value) return std::unexpected(std::move(value.error()).context("Mapillary 进度格式无效"));
    if (!value->is_object()) continue;
    // A later result replaces an earlier one, so the last path printed is the one returned.
    if (auto it = value->find("result"); it != value->end() && it->is_string()) result = it->get<std::string>();
    auto completed = non_negative_integer(*value, "completed");
    auto total = non_negative_integer(*value, "total");
    if (completed && total) show_progress(status, *completed, *total);
  }

  auto exit_status = child->wait();
  if (!exit_status) return std::unexpected(std::move(exit_status.error()));
  auto tail = stderr_task.wait();
  if (!tail) return std::unexpected(std::move(tail.error()));
  if (!process::exited_successfully(*exit_status)) {
    std::string text = std::move(*tail);
    // The program's error text may quote its request, so the token is replaced before the text
    // enters the message.
    if (auto token = mapillary_access_token(config.mapillary, environment)) replace_all(text, *token, "[redacted]");
    return std::unexpected(Error(fmt::format("Mapillary 区域获取失败：{}", text)));
  }
  if (!result) return std::unexpected(Error("Mapillary 没有返回结果路径"));
  return fs::path(*result);
}

std::expected<std::vector<std::string>, Error> run_mapillary_area_fetch(JobConfig& config, LiveJobStatus& status,
                                                                        const sync::CancelFlag& cancel) {
  auto file = fetch_mapillary_area(config, status, cancel);
  if (!file) return std::unexpected(std::move(file.error()));
  std::vector<std::string> ids;
  if (auto loaded = load_mapillary_metadata(*file, ids); !loaded) return std::unexpected(std::move(loaded.error()));
  // Set after the file has loaded, so a failed run leaves the config as it was.
  config.mapillary.metadata_file = platform::text::to_valid_utf8(file->native());
  return ids;
}

}  // namespace garvik::core::mapillary
