#include "core/download_checkpoint.h"

#include "platform/fs/file.h"

namespace garvik::core {

std::string default_checkpoint_stage() { return "preflight"; }

std::expected<DownloadCheckpoint, Error> read_download_checkpoint_text(std::string_view text) {
  return json::read_text<DownloadCheckpoint>(text);
}

std::string write_download_checkpoint_text(const DownloadCheckpoint& checkpoint) {
  return json::write_pretty(checkpoint);
}

namespace {

// Streams one of the three lists: each element is checked as the record's reader checks it and counted. The list's
// stand-in is empty, or holds its first element that fails the check, so that the record's reader, run over the
// stand-ins, tells the faults it would tell of the whole text, in the same order and at the same places.
template <class Element>
std::expected<json::Node, Error> counted_list(json::ByteSource& in, std::uint64_t& count) {
  in.skip_whitespace();
  if (in.peek() != '[') return json::read_stream_node(in);
  json::Node stand_in;
  stand_in.kind = json::Kind::array;
  stand_in.start = in.next_position();
  auto read = json::read_stream_array(in, "a sequence", [&](json::Node& element) -> std::expected<void, Error> {
    ++count;
    if (stand_in.children.empty() && !json::Codec<Element>::read(json::View(element))) {
      stand_in.children.push_back(std::move(element));
    }
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  stand_in.end = in.end_position();
  return stand_in;
}

}  // namespace

std::expected<CountedCheckpoint, Error> read_counted_checkpoint(json::ByteSource& in) {
  CountedCheckpoint counted;
  in.skip_whitespace();
  if (in.peek() != '{') {
    // Garvik writes the object form; any other value is read whole, as the record's reader takes it.
    auto node = json::read_stream_node(in);
    if (!node) return std::unexpected(std::move(node.error()));
    auto record = json::Codec<DownloadCheckpoint>::read(json::View(*node));
    if (!record) return std::unexpected(std::move(record.error()));
    if (auto end = json::finish_stream(in); !end) return std::unexpected(std::move(end.error()));
    counted.completed = record->completed.size();
    counted.skipped_existing = record->skipped_existing.size();
    counted.failed = record->failed.size();
    record->completed.clear();
    record->skipped_existing.clear();
    record->failed.clear();
    counted.checkpoint = std::move(*record);
    return counted;
  }
  json::Node object;
  object.kind = json::Kind::object;
  object.start = in.next_position();
  auto read = json::read_stream_object(in, "struct DownloadCheckpoint", [&](std::string key, json::ByteSource& from) {
    std::expected<json::Node, Error> value;
    if (key == "completed") {
      value = counted_list<std::string>(from, counted.completed = 0);
    } else if (key == "skippedExisting") {
      value = counted_list<std::string>(from, counted.skipped_existing = 0);
    } else if (key == "failed") {
      value = counted_list<DownloadCheckpointFailure>(from, counted.failed = 0);
    } else {
      value = json::read_stream_node(from);
    }
    if (!value) return std::expected<void, Error>(std::unexpected(std::move(value.error())));
    object.keys.push_back(std::move(key));
    object.children.push_back(std::move(*value));
    return std::expected<void, Error>();
  });
  if (in.read_error() != 0) return std::unexpected(Error(platform::fs::os_error_text(in.read_error())));
  if (!read) return std::unexpected(std::move(read.error()));
  object.end = in.end_position();
  auto record = json::Codec<DownloadCheckpoint>::read(json::View(object));
  if (!record) return std::unexpected(std::move(record.error()));
  if (auto end = json::finish_stream(in); !end) return std::unexpected(std::move(end.error()));
  counted.checkpoint = std::move(*record);
  return counted;
}

}  // namespace garvik::core
