#pragma once
// The complete download metadata file: one JSON array of Mapillary image records, as large as an area makes it.
// It is streamed through a 256 KiB buffer, one record at a time, so only the current record and the set of ids
// seen are ever held. Every reader applies the same record checks (a valid id, provider "mapillary" when given,
// no id twice) before its own step.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/job_config.h"
#include "core/provider.h"
#include "platform/error/error.h"
#include "platform/json/value.h"
#include "platform/sync/bounded_queue.h"
#include "platform/sync/cancel_flag.h"

namespace garvik::core::mapillary {

// What a reader does with one checked record. Errors other than "cancelled" and a closed channel are reported
// with the record's position and the file's path.
using RecordStep = std::function<std::expected<void, Error>(std::string id, platform::json::Value record)>;

std::expected<void, Error> read_mapillary_metadata_file(const std::filesystem::path& path, const RecordStep& step);

// Appends the id of every record, in file order.
std::expected<void, Error> load_mapillary_metadata(const std::filesystem::path& path, std::vector<std::string>& ids);

// Sends the records of the pending ids, in file order, into the channel and closes it; fails when the cancel flag
// is set, the receiver has gone, or pending ids are missing from the file.
std::expected<void, Error> feed_item_channel(std::vector<std::string> pending, const std::filesystem::path& file,
                                             const platform::sync::CancelFlag& cancel,
                                             platform::sync::BoundedQueue<DownloadItem>& channel);

// The job's items: records streamed from its complete metadata file by a reader thread (a Mapillary job with a
// metadataFile), else the pending ids without records.
OpenedItemStream open_item_stream(const JobConfig& config, std::vector<std::string> pending,
                                  const platform::sync::CancelFlag& cancel, std::size_t parallel_items);

}  // namespace garvik::core::mapillary
