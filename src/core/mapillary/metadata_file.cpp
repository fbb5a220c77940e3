/*
 * Streams the metadata file record by record, so a large file is never held whole as parsed JSON.
 * One validating reader serves two uses: collecting ids, and feeding wanted records through a
 * bounded queue to the item loop. In the second use a background task pushes while the stream
 * pops, and either side closes the shared queue to release the other. Faults found late surface
 * through the task's result, after earlier records have already been handed on.
 */
#include "core/mapillary/metadata_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>

#include "core/mapillary/image_ids.h"
#include "platform/fs/file.h"
#include "platform/fs/folder_handle.h"
#include "platform/json/reader.h"
#include "platform/json/stream_reader.h"
#include "platform/json/view.h"
#include "platform/text/utf8.h"

namespace garvik::core::mapillary {

namespace json = platform::json;
namespace fs = std::filesystem;
namespace sync = platform::sync;

namespace {

constexpr std::string_view queue_closed_text = "下载元信息队列已关闭";

// Cancellation and a closed queue are not faults of the file, so they go back unchanged, without a
// position or path.
bool passes_through(const Error& error) {
  return sync::is_cancelled(error) || error.is(Error::Kind::closed);
}

// The array itself; its errors are the reader's, before the path is put around them.
std::expected<void, Error> read_array(json::ByteSource& in, const RecordStep& step, bool& trailing) {
  // Only the ids stay in memory for the whole file; each record is handed on and released.
  std::unordered_set<std::string> seen;
  auto read = json::read_stream_array(in, "Mapillary 元信息记录数组", [&](json::Node& node) -> std::expected<void, Error> {
    auto at_record = [&](const Error& error) { return Error(json::at_position(error.message(), node.end)); };
    json::Value record = json::to_value(node);
    // A record that is no object or has no id yields null here, which the id check refuses with
    // its usual message.
    json::Value id_value = record.is_object() && record.contains("id") ? record["id"] : json::Value();
    auto id = parse_mapillary_image_id(id_value);
    if (!id) return std::unexpected(at_record(id.error()));
    if (record.is_object() && record.contains("provider") && record["provider"] != "mapillary") {
      return std::unexpected(at_record(Error("下载元信息包含其他来源的记录")));
    }
    if (!seen.insert(*id).second) {
      return std::unexpected(at_record(Error(fmt::format("下载元信息包含重复的影像 ID：{}", *id))));
    }
    // Runs after all checks on this record, but before later records are read: a fault in the
    // fifth record is reported when four steps have already run.
    if (auto done = step(std::move(*id), std::move(record)); !done) {
      if (passes_through(done.error())) return done;
      return std::unexpected(at_record(done.error()));
    }
    return {};
  });
  // The end is checked only after a complete array, so an earlier error is not masked by one about
  // what follows it.
  if (!read || in.read_error() != 0) return read;
  auto end = json::finish_stream(in);
  trailing = !end;
  return end;
}

}  // namespace

std::expected<void, Error> read_mapillary_metadata_file(const fs::path& path, const RecordStep& step) {
  const std::string shown = platform::text::to_valid_utf8(path.native());
  // Non-blocking, so a FIFO put in the file's place ends the read instead of hanging it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return std::unexpected(
        Error(platform::fs::os_error_text(errno)).context(fmt::format("无法读取 Mapillary 下载元信息：{}", shown)));
  }
  platform::fs::OpenFile file(fd);
  json::ByteSource in(fd);
  bool trailing = false;
  auto read = read_array(in, step, trailing);
  // Tested first because a failed read can look like cut-off JSON to the parser, and the system's
  // error is the real cause.
  if (in.read_error() != 0) {
    return std::unexpected(Error(platform::fs::os_error_text(in.read_error()))
                               .context(fmt::format("Mapillary 下载元信息无效：{}", shown)));
  }
  if (read || trailing || passes_through(read.error())) return read;
  return std::unexpected(std::move(read.error()).context(fmt::format("Mapillary 下载元信息无效：{}", shown)));
}

std::expected<void, Error> load_mapillary_metadata(const fs::path& path, std::vector<std::string>& ids) {
  return read_mapillary_metadata_file(path, [&](std::string id, json::Value) -> std::expected<void, Error> {
    ids.push_back(std::move(id));
    return {};
  });
}

std::expected<void, Error> feed_item_channel(std::vector<std::string> pending, const fs::path& file,
                                             const sync::CancelFlag& cancel,
                                             sync::BoundedQueue<DownloadItem>& channel) {
  std::unordered_set<std::string> wanted(std::make_move_iterator(pending.begin()),
                                         std::make_move_iterator(pending.end()));
  auto streamed = read_mapillary_metadata_file(file, [&](std::string id, json::Value record) -> std::expected<void, Error> {
    // Checked for each record, since push sees the flag only for wanted ones and a long run of
    // skipped records would otherwise ignore a cancel.
    if (cancel.is_set()) return std::unexpected(sync::cancelled_error());
    // Erasing both tests for the id and marks it as delivered, so what is left at the end is what
    // the file lacks.
    if (wanted.erase(id) == 0) return {};
    auto sent = channel.push(DownloadItem{std::move(id), std::move(record)}, cancel);
    if (std::holds_alternative<sync::BoundedQueue<DownloadItem>::Closed>(sent)) {
      return std::unexpected(Error(std::string(queue_closed_text), Error::Kind::closed));
    }
    if (std::holds_alternative<sync::BoundedQueue<DownloadItem>::Cancelled>(sent)) {
      return std::unexpected(sync::cancelled_error());
    }
    return {};
  });
  // Closed before the result is judged, so the item loop can end on failure as well as success.
  channel.close();
  if (!streamed) return streamed;
  // With 5, 7 and 9 pending and only 5 and 9 in the file, the error reports 1 missing record,
  // although both found ones were already sent.
  if (!wanted.empty()) return std::unexpected(Error(fmt::format("下载元信息缺少 {} 条待下载记录", wanted.size())));
  return {};
}

namespace {

class ChannelStream final : public ItemStream {
 public:
  explicit ChannelStream(std::shared_ptr<sync::BoundedQueue<DownloadItem>> channel) : channel_(std::move(channel)) {}
  // Dropping the receiver tells a reader still sending that nobody listens any more.
  ~ChannelStream() override { channel_->close(); }
  std::optional<DownloadItem> next() override { return channel_->pop(); }

 private:
  std::shared_ptr<sync::BoundedQueue<DownloadItem>> channel_;
};

}  // namespace

OpenedItemStream open_item_stream(const JobConfig& config, std::vector<std::string> pending,
                                  const sync::CancelFlag& cancel, std::size_t parallel_items) {
  if (!config.mapillary.metadata_file || config.provider != "mapillary") {
    return OpenedItemStream{id_stream(std::move(pending)), std::nullopt};
  }
  // The capacity follows the parallel items within 1 to 64, so 0 becomes 1 and 200 becomes 64.
  // This bounds how many records wait in memory.
  auto channel = std::make_shared<sync::BoundedQueue<DownloadItem>>(std::clamp<std::size_t>(parallel_items, 1, 64));
  fs::path file(*config.mapillary.metadata_file);
  // The task shares ownership of the queue, which therefore outlives a stream that is destroyed
  // early. A future from std::async waits in its destructor, so a reader blocked on a full queue
  // needs the stream's close to finish.
  auto reader = std::async(std::launch::async, [pending = std::move(pending), file, cancel, channel]() mutable {
    // Even a reader that throws must close the channel, or the item loop would wait for ever.
    struct CloseOnExit {
      sync::BoundedQueue<DownloadItem>& channel;
      ~CloseOnExit() { channel.close(); }
    } close_on_exit{*channel};
    return feed_item_channel(std::move(pending), file, cancel, *channel);
  });
  return OpenedItemStream{std::make_unique<ChannelStream>(channel), std::move(reader)};
}

}  // namespace garvik::core::mapillary
