#pragma once
// The server's own facts about its download jobs for a diagnostics bundle: one summary per job, each recent error
// as an error entry, and references to the files a job leaves (manifest, failed and retry lists, checkpoint, run
// summary) with their size and modification time where the file system tells them.
//
// The caller copies the statuses while it holds the job table's lock (one job status lock at a time) and passes
// the copies here, so the file system is examined with no lock held. Nothing is written.

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/job_status.h"
#include "diagnostics/export_request_records.h"

namespace garvik::diagnostics {

struct ServerDiagnostics {
  std::vector<DiagnosticsJobSummary> jobs;
  DiagnosticsFiles files;
  std::vector<DiagnosticsError> recent_errors;
};

// Jobs, every file group and the errors all follow the order of `statuses`.
ServerDiagnostics collect_server_diagnostics(std::span<const core::JobStatus> statuses);

// Counters and rates as stored (not recomputed); the "present" flags instead of the paths.
DiagnosticsJobSummary diagnostics_job_summary(const core::JobStatus& status);

// The path as text (invalid UTF-8 replaced) with its size and modification time, both null when the path cannot
// be examined. Symbolic links are followed.
DiagnosticsFileRef file_reference(std::string label, const std::filesystem::path& path);

// Each group of `from` after the same group of `into`, order kept.
void append_diagnostics_files(DiagnosticsFiles& into, DiagnosticsFiles from);

}  // namespace garvik::diagnostics
