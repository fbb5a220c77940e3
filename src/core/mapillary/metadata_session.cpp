/*
 * Validates a metadata request, runs the external program on it and relays what it prints. Action,
 * folder, session file and token are settled before the child starts, so a bad request costs no
 * process. Then the request is written to standard input, standard error is collected on the side,
 * and standard output is read line by line until it ends or the cancel flag is set. After the end
 * of output the exit status is judged first and the result second.
 */
#include "core/mapillary/metadata_session.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/mapillary/area_fetch.h"
#include "platform/fs/file.h"
#include "platform/json/reader.h"
#include "platform/process/child_process.h"
#include "platform/sync/line_reader.h"
#include "platform/text/utf8.h"

namespace garvik::core::mapillary {

namespace fs = std::filesystem;
namespace json = platform::json;
namespace process = platform::process;
namespace sync = platform::sync;
namespace text = platform::text;

namespace {

// A name added here requires a project folder unless needs_workspace exempts it, and the program
// must have a handler of the same name.
constexpr auto actions = std::to_array<std::string_view>({
    "fetch",          "import",          "process",         "inspect",          "operations",
    "quick_fetch",    "quick_export",    "quick_process",   "result_rename",    "session_create",
    "session_fetch",  "session_import",  "session_rename",  "session_inspect",  "session_process",
    "session_preview", "session_shape_load", "session_file_columns", "session_record_download",
    "session_prepare_download"});

// Only the actions named here may run without a project folder.
bool needs_workspace(std::string_view action) {
  return action != "operations" && action != "session_create" && action != "session_import";
}

// Null for a non-object, a missing key or a value that is not text. The pointer refers into the
// value, so copy the text before overwriting that member.
const std::string* text_member(const json::Value& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// The session file of the request's folder, read as JSON; null when there is no such file. A blank folder counts
// as none: joined as it is, it would name session.json in garvik's own working folder.
std::expected<json::Value, Error> read_session_file(const std::optional<fs::path>& path) {
  // With the error code, a path that cannot be examined counts as having no file instead of
  // throwing.
  std::error_code ignored;
  if (!path || !fs::is_regular_file(*path, ignored)) return json::Value();
  auto contents = platform::fs::read_text_file(*path);
  if (!contents) return std::unexpected(Error(contents.error().message()));
  auto value = json::parse_value(*contents);
  if (!value) return std::unexpected(Error(value.error().message()));
  return value;
}

}  // namespace

std::span<const std::string_view> metadata_actions() { return actions; }

bool is_metadata_action(std::string_view action) {
  return std::find(actions.begin(), actions.end(), action) != actions.end();
}

std::string fallback_mapillary_token(const std::optional<std::string>& token,
                                     const process::Environment& environment) {
  // A present but empty token is returned as it is; run_metadata_session turns blank ones into
  // none beforehand so that the environment gets its turn.
  if (token) return *token;
  return environment.get("MAPILLARY_ACCESS_TOKEN").value_or("");
}

std::optional<std::string> request_provider(const json::Value& request, const json::Value& session) {
  if (const auto* provider = text_member(request, "provider")) return *provider;
  if (const auto* provider = text_member(session, "provider")) return *provider;
  return std::nullopt;
}

json::Value final_metadata_progress(const json::Value& result) {
  // Stays JSON null unless a summary count is found.
  json::Value images;
  if (result.is_object()) {
    auto summary = result.find("summary");
    if (summary != result.end() && summary->is_object()) {
      auto count = summary->find("count");
      if (count != summary->end()) images = *count;
    }
  }
  return {{"completed", 1}, {"images", images}, {"stage", "complete"}, {"total", 1}};
}

std::expected<json::Value, Error> run_metadata_session(json::Value request, const sync::CancelFlag& cancel,
                                                       const MetadataSessionHooks& hooks,
                                                       const process::Environment& environment) {
  const auto* action = text_member(request, "action");
  if (action == nullptr) return std::unexpected(Error("缺少元信息任务类型"));
  if (!is_metadata_action(*action)) return std::unexpected(Error("元信息任务类型无效"));
  const auto* folder = text_member(request, "workspaceDir");
  if (needs_workspace(*action) && (folder == nullptr || text::is_blank(*folder))) {
    return std::unexpected(Error("请选择元信息数据集目录"));
  }

  std::optional<fs::path> session_file;
  // Set for any action that names a folder, including those that can do without one, so their
  // session file is read and may fail the run too.
  if (folder != nullptr && !text::is_blank(*folder)) session_file = fs::path(*folder) / "session.json";
  auto session = read_session_file(session_file);
  if (!session) return std::unexpected(std::move(session.error()));
  const std::string provider = request_provider(request, *session).value_or("mapillary");
  // Worked out here because the provider may come from the session file, and needed below to
  // decide whether a cancel must also reach the remote job.
  const bool google_session_fetch = *action == "session_fetch" && provider == "google";

  std::optional<std::string> given_token;
  if (const auto* token = text_member(request, "accessToken"); token != nullptr && !text::is_blank(*token)) {
    given_token = *token;
  }
  const std::string token = fallback_mapillary_token(given_token, environment);
  // Tests for empty, not blank: a token of spaces from the environment passes.
  if ((*action == "fetch" || *action == "session_fetch") && provider == "mapillary" && token.empty()) {
    return std::unexpected(Error("请输入 Mapillary Token，或设置 MAPILLARY_ACCESS_TOKEN"));
  }
  // Written even when empty, so the program finds the key in each request. The request was taken
  // by value, so the caller's own object is not touched.
  request["accessToken"] = token;

  auto child = start_mapillary_runtime("无法启动元信息处理程序", environment);
  if (!child) return std::unexpected(std::move(child.error()));

  if (child->stdin_fd() < 0) return std::unexpected(Error("无法打开元信息输入"));
  if (auto written = child->write_stdin(request.dump()); !written) {
    return std::unexpected(Error(written.error().message()));
  }
  // Closing gives the program its end of input; one that reads to the end would otherwise wait for
  // ever.
  child->close_stdin();
  if (child->stderr_fd() < 0) return std::unexpected(Error("无法打开元信息错误输出"));
  // Collected while the loop below reads standard output. Left unread, a full error pipe could
  // block the program, and the loop would then wait for lines that do not come.
  StderrTask stderr_task(child->stderr_fd(), read_pipe_to_string);
  if (child->stdout_fd() < 0) return std::unexpected(Error("无法打开元信息进度"));

  auto redacted = [&token](std::string text) {
    replace_all(text, token, "[redacted]");
    return text;
  };
  sync::LineReader lines(child->stdout_fd());
  std::optional<json::Value> result;
  while (true) {
    auto line = lines.read_line(cancel);
    // Both the flag and a cancelled error are required; any other read failure is reported as
    // itself below.
    if (!line && cancel.is_set() && sync::is_cancelled(line.error())) {
      std::optional<Error> remote;
      // The remote error is kept aside until the child has been killed and reaped, so a failed
      // remote cancel does not leave the program running. It then replaces the usual cancelled
      // message.
      if (google_session_fetch && hooks.cancel_area_job) {
        if (auto cancelled = hooks.cancel_area_job(session_file); !cancelled) remote = std::move(cancelled.error());
      }
      if (auto killed = child->kill(); !killed) return std::unexpected(Error(killed.error().message()));
      if (auto waited = child->wait(); !waited) return std::unexpected(Error(waited.error().message()));
      stderr_task.stop();
      if (remote) return std::unexpected(Error(redacted(remote->message())));
      return std::unexpected(
          Error("元信息任务已取消；重新获取相同区域时继续读取缓存", Error::Kind::cancelled));
    }
    if (!line) return std::unexpected(Error(line.error().message()));
    // A line without a value is the end of output. An empty line does have a value and fails as
    // invalid JSON below.
    if (!*line) break;
    if (!text::is_valid_utf8(**line)) return std::unexpected(Error("stream did not contain valid UTF-8"));
    auto value = json::parse_value(**line);
    if (!value) return std::unexpected(Error("元信息进度格式无效"));
    // A result line is not passed on as progress, and a later one replaces it.
    if (value->is_object() && value->contains("workspace")) {
      result = std::move((*value)["workspace"]);
    } else if (hooks.progress) {
      hooks.progress(std::move(*value));
    }
  }

  auto exit_status = child->wait();
  if (!exit_status) return std::unexpected(Error(exit_status.error().message()));
  auto errors = stderr_task.wait();
  if (!errors) return std::unexpected(Error(errors.error().message()));
  // Checked before the result: a program that printed a workspace and then exited with an error
  // has still failed.
  if (!process::exited_successfully(*exit_status)) {
    return std::unexpected(Error(fmt::format("元信息任务失败：{}", redacted(std::move(*errors)))));
  }
  if (!result) return std::unexpected(Error("元信息任务没有返回数据集"));
  return std::move(*result);
}

}  // namespace garvik::core::mapillary
