#include "commands/diagnostics_commands.h"

#include <mutex>
#include <vector>

#include "commands/app_commands.h"
#include "diagnostics/bundle.h"

namespace garvik::commands {

namespace {

// Each job's status as it is now: the table lock first, then one status lock at a time, only for the copy.
std::vector<core::JobStatus> copy_job_statuses(JobTable& table) {
  std::vector<core::JobStatus> statuses;
  std::lock_guard lock(table.mutex);
  statuses.reserve(table.jobs.size());
  for (const auto& [id, handle] : table.jobs) {
    std::lock_guard status(handle.status->mutex);
    statuses.push_back(handle.status->status);
  }
  return statuses;
}

}  // namespace

std::expected<diagnostics::DiagnosticsExportReply, Error> export_diagnostics_bundle(
    const RequestOf<diagnostics::DiagnosticsExportRequest>& args, Services& services) {
  const protocol::AppVersion app = app_version();
  const diagnostics::ExportContext context{services.environment, {app.name, app.version, app.build_id}};
  return diagnostics::export_diagnostics_bundle(args.request, copy_job_statuses(services.jobs), context);
}

std::span<const Command> diagnostics_commands() {
  static constexpr Command table[] = {
      command<export_diagnostics_bundle>("export_diagnostics_bundle"),
  };
  return table;
}

}  // namespace garvik::commands
