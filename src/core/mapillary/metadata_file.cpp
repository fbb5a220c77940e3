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
#include "platform/json/reader.h"
#include "platform/json/view.h"
#include "platform/text/utf8.h"

namespace garvik::core::mapillary {

namespace json = platform::json;
namespace fs = std::filesystem;
namespace sync = platform::sync;

namespace {

constexpr std::size_t read_buffer_bytes = 256 * 1024;
constexpr std::string_view queue_closed_text = "下载元信息队列已关闭";

// Reads the file byte by byte through one buffer and knows the line and column of the next byte.
class ByteSource {
 public:
  explicit ByteSource(int fd) : fd_(fd), buffer_(read_buffer_bytes) {}
  ~ByteSource() { ::close(fd_); }

  // The next byte, or -1 at the end; a read error is kept and also ends the stream.
  int peek() {
    if (pos_ < len_) return static_cast<unsigned char>(buffer_[pos_]);
    if (eof_) return -1;
    while (true) {
      ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) error_ = errno;
      if (got <= 0) {
        eof_ = true;
        return -1;
      }
      pos_ = 0;
      len_ = static_cast<std::size_t>(got);
      return static_cast<unsigned char>(buffer_[pos_]);
    }
  }
  char take() {
    char c = buffer_[pos_++];
    last_was_newline_ = c == '\n';
    if (c == '\n') {
      ++line_;
      column_ = 1;
    } else {
      ++column_;
    }
    return c;
  }
  void skip_whitespace() {
    for (int c = peek(); c == ' ' || c == '\t' || c == '\r' || c == '\n'; c = peek()) take();
  }
  json::Position next_position() const { return {line_, column_}; }
  // Where an error at the end of the input points: the last byte, or column 0 after a final line break.
  json::Position end_position() const { return last_was_newline_ ? json::Position{line_, 0} : json::Position{line_, column_ - 1}; }
  int read_error() const { return error_; }

 private:
  int fd_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
  int error_ = 0;
  std::uint32_t line_ = 1, column_ = 1;
  bool last_was_newline_ = false;
};

// The bytes of the next array element: a bracketed value to its matching close (strings respected), a string to
// its closing quote, anything else up to a delimiter. The JSON reader then parses and checks them.
std::string take_element(ByteSource& in) {
  std::string out;
  int first = in.peek();
  if (first == '{' || first == '[') {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (int c = in.peek(); c >= 0; c = in.peek()) {
      out.push_back(in.take());
      if (in_string) {
        if (escaped) escaped = false;
        else if (c == '\\') escaped = true;
        else if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        break;
      }
    }
  } else if (first == '"') {
    out.push_back(in.take());
    bool escaped = false;
    for (int c = in.peek(); c >= 0; c = in.peek()) {
      out.push_back(in.take());
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') break;
    }
  } else {
    for (int c = in.peek(); c >= 0 && c != ',' && c != ']' && c != '}' && c != ' ' && c != '\t' && c != '\r' &&
                            c != '\n';
         c = in.peek()) {
      out.push_back(in.take());
    }
  }
  return out;
}

std::expected<json::Node, Error> parse_element(const std::string& text, json::Position origin) {
  json::TextReader reader(text, origin);
  auto node = reader.read_node();
  if (!node) return node;
  if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
  return node;
}

bool passes_through(const Error& error) {
  return sync::is_cancelled(error) || error.is(Error::Kind::closed);
}

// The array itself; its errors are the reader's, before the path is put around them.
std::expected<void, Error> read_array(ByteSource& in, const RecordStep& step, bool& trailing) {
  auto fail_here = [&](std::string_view message) {
    return std::unexpected(Error(json::at_position(message, in.peek() < 0 ? in.end_position() : in.next_position())));
  };
  in.skip_whitespace();
  if (in.peek() < 0) return fail_here("EOF while parsing a value");
  if (in.peek() != '[') {
    json::Position origin = in.next_position();
    std::string rest;
    while (in.peek() >= 0) rest.push_back(in.take());
    auto node = parse_element(rest, origin);
    if (!node) return std::unexpected(std::move(node.error()));
    return std::unexpected(json::invalid_type(json::View(*node), "Mapillary 元信息记录数组"));
  }
  in.take();
  std::unordered_set<std::string> seen;
  in.skip_whitespace();
  if (in.peek() == ']') {
    in.take();
  } else {
    while (true) {
      in.skip_whitespace();
      if (in.peek() == ']') return fail_here("trailing comma");
      json::Position origin = in.peek() < 0 ? in.end_position() : in.next_position();
      std::string text = take_element(in);
      if (in.read_error() != 0) break;
      auto node = parse_element(text, origin);
      if (!node) return std::unexpected(std::move(node.error()));
      auto at_record = [&](const Error& error) { return Error(json::at_position(error.message(), node->end)); };

      json::Value record = json::to_value(*node);
      json::Value id_value = record.is_object() && record.contains("id") ? record["id"] : json::Value();
      auto id = parse_mapillary_image_id(id_value);
      if (!id) return std::unexpected(at_record(id.error()));
      if (record.is_object() && record.contains("provider") && record["provider"] != "mapillary") {
        return std::unexpected(at_record(Error("下载元信息包含其他来源的记录")));
      }
      if (!seen.insert(*id).second) {
        return std::unexpected(at_record(Error(fmt::format("下载元信息包含重复的影像 ID：{}", *id))));
      }
      if (auto done = step(std::move(*id), std::move(record)); !done) {
        if (passes_through(done.error())) return done;
        return std::unexpected(at_record(done.error()));
      }

      in.skip_whitespace();
      if (in.peek() < 0) return fail_here("EOF while parsing a list");
      char c = in.take();
      if (c == ']') break;
      if (c != ',') {
        json::Position at = in.next_position();
        at.column -= 1;
        return std::unexpected(Error(json::at_position("expected `,` or `]`", at)));
      }
    }
  }
  if (in.read_error() != 0) return {};
  in.skip_whitespace();
  if (in.peek() >= 0) {
    trailing = true;
    return fail_here("trailing characters");
  }
  return {};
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
  ByteSource in(fd);
  bool trailing = false;
  auto read = read_array(in, step, trailing);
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
    if (cancel.is_set()) return std::unexpected(sync::cancelled_error());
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
  channel.close();
  if (!streamed) return streamed;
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
  auto channel = std::make_shared<sync::BoundedQueue<DownloadItem>>(std::clamp<std::size_t>(parallel_items, 1, 64));
  fs::path file(*config.mapillary.metadata_file);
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
