#pragma once
// One Mapillary item from image id to an encoded JPEG for the writer: its record (saved metadata or the Graph API),
// an image already on disk, the sizes to try, the thumbnail download, and decode, size check, fit and encode under
// the process-wide image-processing limit. Every failure is one error text that the item's pipeline turns into
// the item's row. Calls share only the HTTP client and the limit; safe to run for many items at once.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/job_config.h"
#include "core/jpeg_encode.h"
#include "core/manifest_row.h"
#include "core/output_folder.h"
#include "core/write_item.h"
#include "platform/error/error.h"
#include "platform/http/client.h"
#include "platform/json/value.h"
#include "platform/process/environment.h"
#include "platform/sync/cancel_flag.h"
#include "platform/sync/clock.h"
#include "platform/sync/semaphore.h"

namespace garvik::core::mapillary {

inline constexpr std::string_view default_graph_url = "https://graph.mapillary.com";

struct DownloadContext {
  const platform::process::Environment* environment = &platform::process::process_environment();
  const platform::sync::Clock* clock = &platform::sync::system_clock();  // back-off waits
};

// GARVIK_MAPILLARY_GRAPH_URL when set and not blank (without a trailing '/'), else the public Graph API.
std::string graph_base_url(const platform::process::Environment& environment);

// The record the job already holds for the image (inline metadata or the image's file in metadataDir); none when
// the Graph API has to be asked.
std::expected<std::optional<platform::json::Value>, Error> load_saved_mapillary_metadata(const JobConfig& config,
                                                                                       const std::string& image_id);

// The "exists" row of an image an earlier run wrote, in any of the plan's sizes, that is large enough; none when
// `folder` is null (no folder yet, so nothing in it).
std::expected<std::optional<ManifestRow>, Error> find_existing_mapillary_output(
    const JobConfig& config, const OutputFolder* folder, const std::string& image_id,
    const platform::json::Value& record);

struct TooSmall {};  // this size cannot fill the target; try the next one
using Prepared = std::variant<EncodedImage, TooSmall, Error>;

// Decodes, checks against the required size, fits inside the resize box (never enlarging) and encodes. Releases
// the permit when done.
Prepared prepare_mapillary_image(std::span<const std::uint8_t> bytes, platform::sync::Semaphore::Permit permit,
                                 std::optional<std::uint32_t> resize_width, std::optional<std::uint32_t> resize_height,
                                 std::optional<std::pair<std::uint32_t, std::uint32_t>> required_size,
                                 bool another_size_left, std::uint8_t quality);

ItemOutcome download_mapillary_image(const platform::http::Client& client, const JobConfig& config,
                                     const std::shared_ptr<const OutputFolder>& folder, const std::string& image_id,
                                     const platform::sync::CancelFlag& cancel, platform::sync::Semaphore& image_limit,
                                     const DownloadContext& context = {});

}  // namespace garvik::core::mapillary
