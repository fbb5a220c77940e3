#pragma once
// `garvik-tui workers ...`: the controller's LAN worker nodes and its distributed download jobs. Pause, resume,
// job create and job cancel change the controller's state and carry the pairing code to a remote controller.
// A node or job id goes into the URL as one percent-encoded path segment.

#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "console/cli.h"
#include "console/download_command.h"
#include "platform/error/error.h"
#include "platform/json/value.h"
#include "platform/process/environment.h"
#include "protocol/controller_views.h"

namespace garvik::console {

// "node_" and 3 to 80 ASCII letters, digits, '_' or '-', after trimming.
bool is_valid_node_id(std::string_view id);

// The body of a new distributed job, as compact JSON text (the ids are let go as they are written).
std::string distributed_job_request(const WorkerJobCreate& options, std::vector<std::string> panoids,
                                    const ResizeChoice& size);

// The worker table (with its metrics lines), or "no workers registered".
std::string format_worker_table(const protocol::DistributedWorkerList& list);

// The job table, or "no distributed jobs recorded on {base}".
std::string format_job_table(const protocol::DistributedJobList& list, std::string_view base);

std::expected<void, Error> run_workers_command(const WorkersCommand& command, const std::optional<std::string>& server,
                                               const platform::process::Environment& environment, std::ostream& out);

}  // namespace garvik::console
