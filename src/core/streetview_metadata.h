#pragma once
// The Street View metadata request: one GET per panorama under the shared retry policy, whose answer (a 5-byte
// guard, then a JSON array read by position) gives the panorama's position, heading, capture date, the pixel size
// of each zoom level and the encoded depth map.
//
// fetch_panorama_metadata never fails on its own: every failure is one of the outcomes. A failed outcome's message
// is "cancelled", or "metadata request failed: {}" with the last attempt's error, so the failure is classified by
// its stage rather than by whatever words the URL or the transport error happen to contain.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/job_config.h"
#include "core/panorama_metadata.h"
#include "core/streetview_request.h"
#include "platform/http/client.h"
#include "platform/json/value.h"
#include "platform/sync/cancel_flag.h"

namespace garvik::core {

// Scheme and host of the metadata endpoint when GARVIK_PHOTO_META_URL_TEMPLATE is not set.
inline constexpr std::string_view default_photo_meta_base = "https://www.google.com";

// GARVIK_PHOTO_META_URL_TEMPLATE with {panoid} filled in, or the built-in URL. The id is not escaped.
std::string photo_meta_url(std::string_view panoid,
                           const platform::process::Environment& environment = platform::process::process_environment());

struct MetadataOutcome {
  enum class Kind {
    found,
    no_streetview,  // the endpoint says the panorama is not there
    no_metadata,    // an answer came but could not be used
    failed,         // `message` says why
  };
  Kind kind = Kind::failed;
  PanoramaMetadata metadata;  // when found
  std::string message;        // when failed
  bool cancelled = false;     // failed because the cancel flag ended the request; `message` is "cancelled"

  static MetadataOutcome found_with(PanoramaMetadata metadata) { return {Kind::found, std::move(metadata), {}}; }
  static MetadataOutcome of(Kind kind) { return {kind, {}, {}}; }
  static MetadataOutcome failed_with(std::string message) { return {Kind::failed, {}, std::move(message)}; }
  static MetadataOutcome cancelled_by_flag() {
    return {Kind::failed, {}, std::string(platform::sync::cancelled_text), true};
  }
};

MetadataOutcome fetch_panorama_metadata(std::string_view panoid, const platform::http::Client& client,
                                        const JobConfig& config, const platform::sync::CancelFlag& cancel,
                                        const FetchContext& context = {});

// The rule for an answer body: under 100 bytes means no Street View; then the guard is dropped (unless byte 5
// falls inside a character), the rest parsed as JSON, the zoom chosen and the positions read.
MetadataOutcome read_photo_meta_answer(std::string_view text, std::string_view panoid, const JobConfig& config);

// The zoom to read: the job's zoom in manual mode; in auto mode the smallest level that covers the resize target
// when both sides are set, else the largest level, or none without a usable level.
std::optional<std::uint8_t> auto_source_zoom(const platform::json::Value& document, const JobConfig& config);

// The metadata at the given zoom, or none when a required position is missing or of the wrong kind.
std::optional<PanoramaMetadata> parse_photo_meta(const platform::json::Value& document, std::string_view panoid,
                                                 std::uint8_t zoom);

// The value a JSON pointer ("/1/0/2") names, or null when it names nothing.
const platform::json::Value* find_pointer(const platform::json::Value& document, std::string_view pointer);

}  // namespace garvik::core
