#include "core/checkpoint_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/job_stages.h"
#include "platform/fs/file.h"
#include "platform/fs/folder_handle.h"
#include "platform/text/utf8.h"

namespace garvik::core {

namespace {

// A checkpoint lists a job's ids and failures; a million of them stay far below this.
constexpr std::uint64_t max_checkpoint_bytes = std::uint64_t{1} << 30;

// Where checkpoints lie, below the output folder.
const std::filesystem::path tasks_folder = std::filesystem::path(".garvik") / "tasks";

std::optional<std::string> path_text(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  return platform::text::to_valid_utf8(path->native());
}

}  // namespace

bool CheckpointThrottle::should_persist(std::uint64_t completed, bool force) {
  std::lock_guard lock(mutex_);
  auto now = clock_();
  if (!force) {
    std::uint64_t fresh = completed > last_completed_ ? completed - last_completed_ : 0;
    const auto spacing = std::max<std::chrono::steady_clock::duration>(std::chrono::seconds(5), last_cost_ * 20);
    if (completed == 0 || fresh < 10 || now - last_at_ < spacing) return false;
  }
  last_completed_ = completed;
  last_at_ = now;
  return true;
}

void CheckpointThrottle::took(std::chrono::steady_clock::duration spent) {
  std::lock_guard lock(mutex_);
  last_cost_ = spent;
}

bool should_persist_progress(const JobContext& context, std::uint64_t completed, bool force) {
  return context.persist_throttle.should_persist(completed, force);
}

std::filesystem::path checkpoint_path(const std::filesystem::path& output_dir, std::string_view job_id) {
  return output_dir / ".garvik" / "tasks" / fmt::format("{}.checkpoint.json", job_id);
}

std::expected<void, Error> write_checkpoint(const JobContext& context, const RecordedRows& rows,
                                            std::string_view state, std::string_view stage,
                                            const CheckpointOutputPaths& outputs) {
  return write_checkpoint_text(context, checkpoint_text(context, rows, state, stage, outputs));
}

std::string checkpoint_text(const JobContext& context, const RecordedRows& rows, std::string_view state,
                            std::string_view stage, const CheckpointOutputPaths& outputs) {
  DownloadCheckpoint head;
  head.job_id = context.job_id;
  head.state = state;
  head.stage = stage;
  head.total = context.item_count;
  head.stage_progress = stage_progress_for_rows(head.total, rows, stage);
  head.created_at_millis = context.created_at_millis;
  head.updated_at_millis = context.clock->unix_millis();
  head.input_hash = context.input_hash;
  head.config = job_config_for_storage(context.config);
  head.outputs = {path_text(outputs.manifest), path_text(outputs.run_summary), path_text(outputs.failed_list),
                  path_text(outputs.failed_retry), std::nullopt};

  // The record's own writer writes every member but the three lists, which come from the rows as they are, in the
  // order the record declares: the text is the record's, byte for byte, without a copy of each id in between.
  const std::size_t category_column = *manifest_row_column_index("failure_category");
  const std::size_t status_column = *manifest_row_column_index("status");
  const std::size_t error_column = *manifest_row_column_index("error");
  std::string scratch;
  const auto ids = [&](json::Writer& writer, RowStatus status) {
    writer.begin_array();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows.mark(i).status == status) writer.string(rows.panoid(i, scratch));
    }
    writer.end_array();
  };
  json::Writer writer(json::Layout::pretty);
  writer.begin_object();
  json::for_each_field<DownloadCheckpoint>([&](const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    if (!json::detail::is_emitted(field, head)) return;
    writer.key(field.key);
    if (field.key == "completed") {
      ids(writer, RowStatus::success);
    } else if (field.key == "skippedExisting") {
      ids(writer, RowStatus::exists);
    } else if (field.key == "failed") {
      writer.begin_array();
      DownloadCheckpointFailure failure;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!rows.mark(i).is_failure()) continue;
        failure.id = rows.panoid(i, scratch);
        failure.category = rows.column(i, category_column, scratch);
        if (failure.category.empty()) failure.category = rows.column(i, status_column, scratch);
        failure.message = rows.column(i, error_column, scratch);
        json::write(writer, failure);
      }
      writer.end_array();
    } else {
      F::codec::write(writer, head.*field.member);
    }
  });
  writer.end_object();
  return writer.take();
}

std::expected<void, Error> write_checkpoint_text(const JobContext& context, std::string_view text) {
  if (!context.folder) return std::unexpected(Error(std::string(no_open_folder_text)));
  return context.folder->write_file(tasks_folder / context.checkpoint_path.filename(), text);
}

void remove_checkpoint_temporaries(const JobContext& context) {
  if (!context.folder) return;
  auto tasks = context.folder->folder(tasks_folder, false);
  if (!tasks) return;
  const std::string prefix = context.checkpoint_path.filename().string() + ".tmp-";
  for (const std::string& name : platform::fs::list_folder(*tasks)) {
    struct stat st {};
    if (!name.starts_with(prefix) || ::fstatat(tasks->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    ::unlinkat(tasks->fd(), name.c_str(), 0);
  }
}

ResumableCheckpoint resumable_checkpoint_summary(CountedCheckpoint counted, const std::filesystem::path& path) {
  ResumableCheckpoint summary;
  summary.job_id = std::move(counted.checkpoint.job_id);
  summary.state = std::move(counted.checkpoint.state);
  summary.checkpoint_path = platform::text::to_valid_utf8(path.native());
  summary.updated_at_millis = counted.checkpoint.updated_at_millis;
  summary.total = counted.checkpoint.total;
  summary.completed = counted.completed;
  summary.skipped_existing = counted.skipped_existing;
  summary.failed = counted.failed;
  std::uint64_t done = summary.completed + summary.skipped_existing;
  summary.unfinished = summary.total > done ? summary.total - done : 0;
  return summary;
}

std::optional<ResumableCheckpoint> find_resumable_checkpoint(const std::filesystem::path& output_dir,
                                                             std::string_view input_hash) {
  auto folder = OutputFolder::open_existing(output_dir);
  if (!folder) return std::nullopt;
  return find_resumable_checkpoint(**folder, input_hash);
}

std::optional<ResumableCheckpoint> find_resumable_checkpoint(const OutputFolder& output, std::string_view input_hash) {
  // Reached through the folder's descriptor: a link at .garvik or at tasks leads nowhere, and nothing is waited on.
  auto tasks = output.folder(tasks_folder, false);
  if (!tasks) return std::nullopt;
  std::optional<ResumableCheckpoint> best;
  // A later run of the same inputs that completed has done what an earlier one left: that one has nothing to resume.
  std::optional<std::int64_t> newest_completed;
  for (const std::string& name : platform::fs::list_folder(*tasks)) {
    const std::filesystem::path path = output.shown(tasks_folder / name);
    if (path.extension() != ".json") continue;  // ".json" alone is a hidden name without extension
    // The folder is the user's: a link, a FIFO or a device named like a checkpoint is skipped, never followed or
    // waited on, and one larger than a checkpoint can be is judged by its size alone. A checkpoint is read a piece
    // at a time and its lists are only counted: one of a million ids costs what one of ten does.
    auto file = platform::fs::open_regular_file_at(*tasks, name);
    struct stat st {};
    if (!file || ::fstat(file->fd(), &st) != 0) continue;
    if (static_cast<std::uint64_t>(st.st_size) > max_checkpoint_bytes) continue;
    platform::json::ByteSource in(file->fd(), static_cast<std::uint64_t>(st.st_size));
    auto counted = read_counted_checkpoint(in);
    if (!counted) continue;
    const DownloadCheckpoint& checkpoint = counted->checkpoint;
    if (checkpoint.input_hash != input_hash || checkpoint.task_type != checkpoint_task_type) continue;
    if (checkpoint.state == "completed") {
      newest_completed =
          std::max(newest_completed.value_or(checkpoint.updated_at_millis), checkpoint.updated_at_millis);
      continue;
    }
    auto summary = resumable_checkpoint_summary(std::move(*counted), path);
    if (!best || summary.updated_at_millis >= best->updated_at_millis) best = std::move(summary);
  }
  if (best && newest_completed && *newest_completed >= best->updated_at_millis) return std::nullopt;
  // A run stopped after its last item leaves nothing to do.
  if (best && best->unfinished == 0) return std::nullopt;
  return best;
}

}  // namespace garvik::core
