#pragma once
// JobConfig: every setting of one download job. It arrives as the "config" argument of web commands (a free
// value), inside a checkpoint file (text), or built from default_job_config(). A job copies its configuration when
// it starts and owns that copy.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/mapillary_options.h"
#include "platform/error/error.h"
#include "platform/json/record.h"

namespace garvik::core {

inline constexpr std::string_view default_naming_template =
    "{lat},{lon}_{year}-{month}_{panoid}_d{heading}_z{zoom}.jpg";

// Member defaults are those of default_job_config(); the readers have their own (see the field table below):
// a configuration read without `zoom` fails, while the default configuration has zoom 3.
struct JobConfig {
  std::string provider = "google";
  MapillaryOptions mapillary;
  std::vector<std::string> input_paths;
  std::string inline_panoids;
  std::string output_dir;
  std::string source_size_mode = "manual";
  std::uint8_t zoom = 3;
  std::optional<std::uint32_t> resize_width = 2048;
  std::optional<std::uint32_t> resize_height = 1024;
  std::uint64_t workers = 16;
  bool auto_workers = false;
  bool overwrite = false;
  std::uint32_t metadata_retries = 6;
  std::uint32_t tile_retries = 4;
  std::uint64_t request_timeout_secs = 20;
  std::uint8_t jpeg_quality = 95;
  bool save_depth_maps = false;
  std::string naming_template = std::string(default_naming_template);
  std::optional<std::string> proxy_url;

  bool operator==(const JobConfig&) const = default;
};

// The zoom a worker task downloads at, from the one its payload gives (3 when none): a worker takes only 1..5.
inline std::uint8_t worker_task_zoom(std::optional<std::uint8_t> zoom) {
  return std::clamp<std::uint8_t>(zoom.value_or(3), 1, 5);
}

JobConfig default_job_config();
std::string default_provider();
std::string default_source_size_mode();

// Field number 0..18 of a key (exact match), or none for a key the readers ignore.
std::optional<std::size_t> job_config_field_index(std::string_view key);

std::expected<JobConfig, Error> read_job_config_text(json::TextReader& reader);
void write_job_config_text(const JobConfig& config, json::Writer& writer);

// The configuration as it may be stored in files: a proxy URL loses its user:password part.
JobConfig job_config_for_storage(JobConfig config);

}  // namespace garvik::core

template <>
struct garvik::platform::json::Record<garvik::core::JobConfig> {
  using C = garvik::core::JobConfig;
  static constexpr std::string_view name = "JobConfig";
  static constexpr auto fields = std::tuple{
      defaulted("provider", &C::provider, garvik::core::default_provider),
      defaulted("mapillary", &C::mapillary, garvik::core::default_mapillary_options),
      required("inputPaths", &C::input_paths),
      required("inlinePanoids", &C::inline_panoids),
      required("outputDir", &C::output_dir),
      defaulted("sourceSizeMode", &C::source_size_mode, garvik::core::default_source_size_mode),
      required("zoom", &C::zoom),
      optional("resizeWidth", &C::resize_width),
      optional("resizeHeight", &C::resize_height),
      required<Usize>("workers", &C::workers),
      defaulted("autoWorkers", &C::auto_workers, [] { return false; }),
      required("overwrite", &C::overwrite),
      required("metadataRetries", &C::metadata_retries),
      required("tileRetries", &C::tile_retries),
      required("requestTimeoutSecs", &C::request_timeout_secs),
      required("jpegQuality", &C::jpeg_quality),
      defaulted("saveDepthMaps", &C::save_depth_maps, [] { return false; }),
      required("namingTemplate", &C::naming_template),
      optional_defaulted("proxyUrl", &C::proxy_url).omit_when_absent(),
  };
};
