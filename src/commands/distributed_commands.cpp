#include "commands/distributed_commands.h"

namespace garvik::commands {

std::span<const Command> distributed_commands() {
  static constexpr Command table[] = {
      command<ServerUrlArgs>("check_service_status"),
      command<DistributedJobArgs>("get_distributed_job"),
      command<DistributedJobsArgs>("get_distributed_jobs"),
      command<ServerUrlArgs>("get_distributed_workers"),
      command<WorkerPausedArgs>("set_distributed_worker_paused"),
      command<CreateSessionArgs>("create_session_distributed_download"),
      command<CancelSessionArgs>("cancel_session_distributed_download"),
  };
  return table;
}

}  // namespace garvik::commands
