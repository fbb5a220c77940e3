/*
 * Turns copied job statuses into the job, file and error lists of a diagnostics bundle.
 * collect_server_diagnostics walks the statuses once: for each it gathers file references in a
 * group of its own, moves that group onto the end of the result, then adds the job's errors and
 * its summary. A reference is made from the path alone and may point to a file that does not
 * exist, while the summary's checkpoint flag asks the file system. A failed file-system query is
 * not raised as an error; it shows as null details or a false flag.
 */
#include "diagnostics/server_job_facts.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/checkpoint_file.h"
#include "core/run_summary.h"
#include "platform/text/utf8.h"

namespace garvik::diagnostics {

namespace {

namespace fs = std::filesystem;
using platform::text::is_blank;

// A path that is set but blank counts as absent, so " " yields no reference. The optional is
// tested first because reading an empty one is undefined.
bool present(const std::optional<std::string>& path) { return path && !is_blank(*path); }

void optional_file_reference(std::vector<DiagnosticsFileRef>& group, std::string label,
                             const std::optional<std::string>& path) {
  if (present(path)) group.push_back(file_reference(std::move(label), *path));
}

bool regular_file_at(const fs::path& path) {
  // The error_code overload returns false on failure, where the other one would throw and lose the
  // whole bundle. Links are followed and a directory gives false.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

template <class T>
void append(std::vector<T>& into, std::vector<T>&& from) {
  // The strings inside the elements are moved, not copied, so `from` keeps its length but its
  // elements are spent. Both must be different vectors.
  into.insert(into.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

DiagnosticsFileRef file_reference(std::string label, const fs::path& path) {
  DiagnosticsFileRef ref{std::move(label), platform::text::to_valid_utf8(path.native()), std::nullopt, std::nullopt};
  struct stat st {};
  // stat gets the original bytes, not the cleaned text, so a file whose name is not valid UTF-8 is
  // still found. On failure the reference keeps its label and path.
  if (::stat(path.c_str(), &st) != 0) return ref;
  ref.size_bytes = static_cast<std::uint64_t>(st.st_size);
  // A time before 1970 has negative seconds; it leaves the time null while the size stays.
  if (st.st_mtim.tv_sec >= 0) {
    // Nanoseconds are cut to whole milliseconds: 1,700,000,000 s and 123,456,789 ns give
    // 1,700,000,000,123.
    ref.modified_at_millis = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  }
  return ref;
}

DiagnosticsJobSummary diagnostics_job_summary(const core::JobStatus& status) {
  const bool has_output_dir = !is_blank(status.output_dir);
  // The manifest flag only asks whether a path is set, so a blank one counts here although it gets
  // no file reference. The checkpoint flag tests the directory first, so no checkpoint path is
  // built from a blank one.
  return {
      .job_id = status.id,
      .kind = "image",
      .state = std::string(platform::json::enum_name(status.state)),
      .stage = std::string(platform::json::enum_name(status.stage)),
      .started_at_millis = status.started_at_millis,
      .finished_at_millis = status.finished_at_millis,
      .total = status.total,
      .queued = status.queued,
      .completed = status.completed,
      .success = status.success,
      .exists = status.exists,
      .failed = status.failed,
      .no_streetview = status.no_streetview,
      .no_metadata = status.no_metadata,
      .bytes_written = status.bytes_written,
      .bytes_per_second = status.bytes_per_second,
      .images_per_minute = status.images_per_minute,
      .in_flight_workers = status.in_flight_workers,
      .last_cancel_check_millis = status.last_cancel_check_millis,
      .output_dir_present = has_output_dir,
      .manifest_path_present = status.manifest_path.has_value(),
      .checkpoint_path_present =
          has_output_dir && regular_file_at(core::checkpoint_path(status.output_dir, status.id)),
      .recent_errors = status.recent_errors,
  };
}

// A group without a line here would be dropped from the collected result. `from` is taken by
// value, so a caller either moves its groups in or keeps them and pays for a copy.
void append_diagnostics_files(DiagnosticsFiles& into, DiagnosticsFiles from) {
  append(into.logs, std::move(from.logs));
  append(into.manifests, std::move(from.manifests));
  append(into.checkpoints, std::move(from.checkpoints));
  append(into.run_summaries, std::move(from.run_summaries));
  append(into.failed_lists, std::move(from.failed_lists));
}

ServerDiagnostics collect_server_diagnostics(std::span<const core::JobStatus> statuses) {
  ServerDiagnostics out;
  for (const auto& status : statuses) {
    const std::string& id = status.id;
    DiagnosticsFiles files;
    optional_file_reference(files.manifests, fmt::format("{} manifest", id), status.manifest_path);
    optional_file_reference(files.failed_lists, fmt::format("{} failed list", id), status.failed_list_path);
    optional_file_reference(files.failed_lists, fmt::format("{} retry list", id), status.failed_retry_path);
    // These two paths are derived from the output directory; a blank one would give paths that
    // belong to no job folder.
    if (!is_blank(status.output_dir)) {
      files.checkpoints.push_back(
          file_reference(fmt::format("{} checkpoint", id), core::checkpoint_path(status.output_dir, id)));
      files.run_summaries.push_back(file_reference(fmt::format("{} run summary", id),
                                                   fs::path(status.output_dir) / core::run_summary_file_name));
    }
    append_diagnostics_files(out.files, std::move(files));
    // Errors carry no time of their own, so each takes the job's finish time, which is null when
    // the job has none.
    for (const auto& message : status.recent_errors) {
      out.recent_errors.push_back({fmt::format("download:{}", id), message, status.finished_at_millis});
    }
    out.jobs.push_back(diagnostics_job_summary(status));
  }
  return out;
}

}  // namespace garvik::diagnostics
