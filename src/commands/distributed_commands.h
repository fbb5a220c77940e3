#pragma once
// Distributed downloads through a controller service: its status, its jobs and workers, and download sessions.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "protocol/node_runtime_records.h"
#include "commands/registry.h"
#include "platform/error/error.h"
#include "platform/json/value.h"
#include "service/service_client.h"

namespace garvik::commands {

struct DistributedJobArgs {
  std::string server_url;
  std::string job_id;
};

struct DistributedJobsArgs {
  std::string server_url;
  std::optional<std::uint64_t> limit;
};

struct WorkerPausedArgs {
  std::string server_url;
  std::string node_id;
  bool paused = false;
  std::optional<std::string> pairing_code;
};

struct CreateSessionArgs {
  core::JobConfig config;
  std::string server_url;
  std::optional<std::string> name;
  std::optional<std::string> pairing_code;
  // The page's token for this start, kept by the controller in the job's options, where its job list shows it.
  std::optional<std::string> start_token;
};

struct PairingCheckArgs {
  std::string server_url;
  std::string pairing_code;
};

struct CancelSessionArgs {
  std::string server_url;
  std::string job_id;
  std::optional<std::string> pairing_code;
};

// Health, then version: most failures are answers with ok false, so the front end can show them.
std::expected<protocol::ServiceCheckResult, Error> check_service_status(const ServerUrlArgs& args);
// Asks the controller whether it takes `pairing_code` (its connect call, which changes nothing there): accepted, or
// refused with its answer. A controller that cannot be reached is an error, not a refusal.
std::expected<protocol::PairingCheck, Error> check_controller_pairing(const PairingCheckArgs& args);
// These reads pass the controller's JSON through unchanged; a failing reply's body is never shown.
std::expected<json::Value, Error> get_distributed_job(const DistributedJobArgs& args);
std::expected<json::Value, Error> get_distributed_jobs(const DistributedJobsArgs& args);
std::expected<json::Value, Error> get_distributed_workers(const ServerUrlArgs& args);
// The same call, for garvik's own reading of the list.
std::expected<service::ControllerReply<protocol::DistributedWorkerList>, Error> read_distributed_workers(
    const ServerUrlArgs& args);
// These writes carry the pairing code in its header; a remote controller always needs one.
std::expected<json::Value, Error> set_distributed_worker_paused(const WorkerPausedArgs& args);
std::expected<json::Value, Error> cancel_session_distributed_download(const CancelSessionArgs& args);
// Posts the prepared job's remaining ids as one distributed job and answers the controller's job id. Refuses
// before posting when no online worker serves the job's provider.
std::expected<std::string, Error> create_session_distributed_download(const CreateSessionArgs& args,
                                                                      Services& services);

// The limit asked of the controller: 20 when absent, 0 counts as 1, at most 50.
std::uint32_t distributed_jobs_limit(std::optional<std::uint64_t> limit);

std::span<const Command> distributed_commands();

}  // namespace garvik::commands

namespace garvik::platform::json {

template <>
struct Record<commands::DistributedJobArgs> {
  using T = commands::DistributedJobArgs;
  static constexpr std::string_view name = "DistributedJobArgs";
  static constexpr auto fields = std::tuple{
      commands::field<commands::arg::Text>("serverUrl", &T::server_url),
      commands::field<commands::arg::Text>("jobId", &T::job_id),
  };
};

template <>
struct Record<commands::DistributedJobsArgs> {
  using T = commands::DistributedJobsArgs;
  static constexpr std::string_view name = "DistributedJobsArgs";
  static constexpr auto fields = std::tuple{
      commands::field<commands::arg::Text>("serverUrl", &T::server_url),
      commands::field<commands::arg::OptionalCount>("limit", &T::limit),
  };
};

template <>
struct Record<commands::WorkerPausedArgs> {
  using T = commands::WorkerPausedArgs;
  static constexpr std::string_view name = "WorkerPausedArgs";
  static constexpr auto fields = std::tuple{
      commands::field<commands::arg::Text>("serverUrl", &T::server_url),
      commands::field<commands::arg::Text>("nodeId", &T::node_id),
      commands::field<commands::arg::Flag>("paused", &T::paused),
      commands::field<commands::arg::OptionalText>("pairingCode", &T::pairing_code),
  };
};

template <>
struct Record<commands::CreateSessionArgs> {
  using T = commands::CreateSessionArgs;
  static constexpr std::string_view name = "CreateSessionArgs";
  static constexpr auto fields = std::tuple{
      commands::field<commands::arg::Config>("config", &T::config),
      commands::field<commands::arg::Text>("serverUrl", &T::server_url),
      commands::field<commands::arg::OptionalText>("name", &T::name),
      commands::field<commands::arg::OptionalText>("pairingCode", &T::pairing_code),
      commands::field<commands::arg::StartToken>("startToken", &T::start_token),
  };
};

template <>
struct Record<commands::PairingCheckArgs> {
  using T = commands::PairingCheckArgs;
  static constexpr std::string_view name = "PairingCheckArgs";
  static constexpr auto fields = std::tuple{
      commands::field<commands::arg::Text>("serverUrl", &T::server_url),
      commands::field<commands::arg::Text>("pairingCode", &T::pairing_code),
  };
};

template <>
struct Record<commands::CancelSessionArgs> {
  using T = commands::CancelSessionArgs;
  static constexpr std::string_view name = "CancelSessionArgs";
  static constexpr auto fields = std::tuple{
      commands::field<commands::arg::Text>("serverUrl", &T::server_url),
      commands::field<commands::arg::Text>("jobId", &T::job_id),
      commands::field<commands::arg::OptionalText>("pairingCode", &T::pairing_code),
  };
};

}  // namespace garvik::platform::json
