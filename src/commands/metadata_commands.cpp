/*
 * Runs metadata sessions one at a time and lets other calls read their progress or cancel them
 * while they run. A session claims an atomic running flag, publishes a fresh cancel flag, and then
 * reports progress through a hook into shared state; progress and cancel flag each have their own
 * mutex. A session also gets a hook that cancels the area job recorded in a session file, after
 * checking the id and address found there. The command table at the end makes the functions
 * callable by name.
 */
#include "commands/metadata_commands.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "commands/area_checks.h"
#include "core/mapillary/metadata_session.h"
#include "platform/fs/file.h"
#include "platform/json/reader.h"
#include "platform/text/utf8.h"
#include "protocol/metadata_actions.h"
#include "service/service_client.h"
#include "service/service_url.h"

namespace garvik::commands {

namespace fs = std::filesystem;
namespace mapillary = core::mapillary;

namespace {

// Clears the running flag however the session ends, so one failure never refuses every later session.
class RunningGuard {
 public:
  explicit RunningGuard(std::atomic<bool>& flag) : flag_(flag) {}
  ~RunningGuard() { flag_ = false; }
  // A copy would clear the flag when it died, letting a second session in while the first still
  // runs.
  RunningGuard(const RunningGuard&) = delete;
  RunningGuard& operator=(const RunningGuard&) = delete;

 private:
  std::atomic<bool>& flag_;
};

// Takes the lock because a running session writes progress here while metadata_progress may be
// reading it for another caller.
void set_metadata_progress(MetadataSession& session, json::Value value) {
  std::lock_guard lock(session.progress_mutex);
  session.progress = std::move(value);
}

bool is_operations(const json::Value& request) {
  if (!request.is_object()) return false;
  auto action = request.find("action");
  return action != request.end() && action->is_string() && action->get_ref<const std::string&>() == "operations";
}

// Gives null alike for a missing object, a missing key and a value that isn't a string. The
// pointer refers into the object, so the parsed JSON must outlive it.
const std::string* text_member(const json::Value* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it != object->end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

bool is_loopback_service_url(std::string_view url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return false;
  const std::string_view authority = url.substr(url.find("//") + 2);
  // A login in the address could make the host part say something other than where the request goes.
  if (authority.substr(0, authority.find_first_of("/?#")).find('@') != std::string_view::npos) return false;
  auto host = service::url_host(url);
  return host && (service::is_loopback_host(*host) || host->ends_with(".localhost"));
}

std::expected<void, Error> cancel_session_area_job(const std::optional<fs::path>& session_file) {
  std::error_code ignored;
  // No path or no regular file counts as nothing to cancel, which is success. The error code
  // overload keeps a failed lookup from throwing.
  if (!session_file || !fs::is_regular_file(*session_file, ignored)) return {};
  auto contents = platform::fs::read_text_file(*session_file);
  if (!contents) return std::unexpected(Error(contents.error().message()));
  auto session = json::parse_value(*contents);
  if (!session) return std::unexpected(Error(session.error().message()));
  const json::Value* source = nullptr;
  if (session->is_object()) {
    auto it = session->find("source");
    if (it != session->end()) source = &*it;
  }
  const std::string* job_id = text_member(source, "jobId");
  // Without a job id there is nothing to cancel. Once an id is present, a missing address is an
  // error instead, since a recorded job could not be reached.
  if (job_id == nullptr || job_id->empty()) return {};
  const std::string* service_url = text_member(source, "serviceUrl");
  if (service_url == nullptr) return std::unexpected(Error("session 缺少控制服务地址"));
  // The id becomes part of the request path, so it is checked before any client is made;
  // "../../distributed/jobs/X" ends here.
  auto checked_id = validate_area_job_id(*job_id);
  if (!checked_id) return std::unexpected(std::move(checked_id.error()));
  if (!is_loopback_service_url(*service_url)) {
    return std::unexpected(Error(fmt::format("session 的控制服务地址不在本机：{}", *service_url)));
  }

  auto controller =
      service::ControllerClient::over(service::service_http_client(), service::normalize_service_url(*service_url));
  if (!controller) return std::unexpected(std::move(controller.error()));
  constexpr service::FailureTexts texts{"Area service is unavailable: {}", "Service returned {}: {}",
                                        "Service response is invalid: {}", true};
  if (auto cancelled = controller->cancel_area_job(*checked_id, texts); !cancelled) {
    return std::unexpected(std::move(cancelled.error()));
  }
  return {};
}

std::expected<json::Value, Error> metadata_request(const MetadataRequestArgs& args, Services& services) {
  // Answered before the running flag is touched, with a local cancel flag and no hooks, so it
  // neither waits for a session nor disturbs its progress.
  if (is_operations(args.request)) {
    platform::sync::CancelFlag never;
    return mapillary::run_metadata_session(args.request, never, {}, services.environment);
  }
  MetadataSession& session = services.metadata;
  // The exchange tests and claims the slot in one step. The guard comes after it, so a refused
  // call returns without clearing the flag of the session that holds the slot.
  if (session.running.exchange(true)) return std::unexpected(Error("已有元信息任务正在运行"));
  RunningGuard running(session.running);
  platform::sync::CancelFlag cancel;
  {
    std::lock_guard lock(session.session_cancel_mutex);
    // Each session publishes its own flag, so a cancel set on an earlier one does not stop this
    // one.
    session.session_cancel = cancel;
  }
  session.cancel = false;
  set_metadata_progress(session, {{"stage", "starting"}});
  mapillary::MetadataSessionHooks hooks;
  hooks.progress = [&session](json::Value value) { set_metadata_progress(session, std::move(value)); };
  hooks.cancel_area_job = cancel_session_area_job;
  auto result = mapillary::run_metadata_session(args.request, cancel, hooks, services.environment);
  // Written only on success; a failed or cancelled session leaves the last progress it reported,
  // or "starting" if it reported none.
  if (result) set_metadata_progress(session, mapillary::final_metadata_progress(*result));
  return result;
}

std::expected<platform::json::Value, Error> metadata_progress(const NoArgs&, Services& services) {
  std::lock_guard lock(services.metadata.progress_mutex);
  return services.metadata.progress;
}

std::expected<void, Error> cancel_metadata(const NoArgs&, Services& services) {
  services.metadata.cancel = true;
  // The lock keeps this from using the flag while metadata_request is replacing it.
  std::lock_guard lock(services.metadata.session_cancel_mutex);
  services.metadata.session_cancel.set();
  return {};
}

std::expected<std::optional<std::string>, Error> load_mapillary_token(const NoArgs&, Services& services,
                                                                     const Caller& caller) {
  if (!caller.on_this_machine) return std::nullopt;
  auto token = services.environment.get("MAPILLARY_ACCESS_TOKEN");
  if (!token || !platform::text::is_valid_utf8(*token) || platform::text::is_blank(*token)) return std::nullopt;
  return token;
}

std::expected<void, Error> save_mapillary_token(const TokenArgs&) {
  return std::unexpected(Error(
      "Web 模式运行在无桌面环境，无法访问系统凭据管理器；请通过环境变量 MAPILLARY_ACCESS_TOKEN 提供 Mapillary API "
      "key。"));
}

std::span<const Command> metadata_commands() {
  static constexpr Command table[] = {
      passthrough<metadata_progress, protocol::MetadataProgress>("metadata_progress"),
      command<cancel_metadata>("cancel_metadata"),
      command<load_mapillary_token>("load_mapillary_token"),
      command<save_mapillary_token>("save_mapillary_token"),
      passthrough_one_of<metadata_request, protocol::MetadataReplies>("metadata_request"),
  };
  // The table is static, so the returned span stays valid after the call.
  return table;
}

}  // namespace garvik::commands
