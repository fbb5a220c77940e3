/*
 * Turns one Mapillary image id into either a manifest row for a file already there or an encoded
 * JPEG ready to be written. download_mapillary_image leads: it gets the image's JSON record from
 * saved metadata or the Graph API, plans which sizes to try, looks for a usable file, and
 * otherwise downloads sizes in order until one is large enough. The record's id is compared with
 * the requested id before any image is fetched. Both kinds of request share one retry pattern, and
 * decoding and encoding run under a semaphore permit. Nothing is written to disk here; the
 * WriteItem carries what the writer needs.
 */
#include "core/mapillary/download.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/existing_outputs.h"
#include "core/image_integrity.h"
#include "core/manifest_rows.h"
#include "core/mapillary/image_ids.h"
#include "core/mapillary/metadata_record.h"
#include "core/mapillary/sizes.h"
#include "core/mapillary_checks.h"
#include "core/naming.h"
#include "core/retry_policy.h"
#include "core/streetview_request.h"
#include "platform/fs/file.h"
#include "platform/image/decode.h"
#include "platform/image/lanczos.h"
#include "platform/json/reader.h"
#include "platform/text/utf8.h"

namespace garvik::core::mapillary {

namespace fs = std::filesystem;
namespace json = platform::json;
namespace http = platform::http;
namespace sync = platform::sync;

namespace {

// A record that is not an object or has no id is handed on as JSON null, so the id parser deals
// with that case as well.
std::expected<std::string, Error> record_id(const json::Value& record) {
  return parse_mapillary_image_id(record.is_object() && record.contains("id") ? record["id"] : json::Value());
}

// Both Mapillary requests give up at once after their last attempt.
RetryPolicy mapillary_retry_policy(std::uint32_t attempts_setting, const DownloadContext& ctx) {
  return RetryPolicy(attempts_setting, 500, RetryPolicy::LastWait::none, *ctx.clock);
}

// Serves both as an answer inside the retry callbacks and as a function passed to
// RetryPolicy::run, which is why it takes no arguments and is a template on the answer type.
template <class T>
std::expected<T, Error> cancelled() {
  return std::unexpected(sync::cancelled_error());
}

// Each attempt either answers, with a record or a final error, or returns nullopt to ask for
// another try. Transport failures and retryable statuses are tried again until the last attempt,
// which turns them into an error.
std::expected<json::Value, Error> ask_graph_api(const http::Client& client, const JobConfig& config,
                                                const std::string& image_id, const sync::CancelFlag& cancel,
                                                const DownloadContext& ctx) {
  std::string fields(graph_fields);
  std::string encoded;
  // Commas in the field list are percent-encoded, so "a,b" becomes "a%2Cb"; other characters are
  // copied as they are.
  for (char c : fields) encoded += c == ',' ? std::string("%2C") : std::string(1, c);
  const std::string url = fmt::format("{}/{}?fields={}", graph_base_url(*ctx.environment), image_id, encoded);
  using Answer = std::expected<json::Value, Error>;
  return mapillary_retry_policy(config.metadata_retries, ctx).run(
      cancel,
      [&](std::uint32_t, bool last) -> std::optional<Answer> {
        auto token = mapillary_access_token(config.mapillary, *ctx.environment);
        // A missing token ends the request on the first attempt, since the callback answers with
        // the error instead of nullopt.
        if (!token) return std::unexpected(std::move(token.error()));
        http::Request request = http::Request::get(url, {{"Authorization", "OAuth " + *token}});
        auto response = client.send(request, cancel);
        if (!response) {
          // A cancel is answered at once, even on the last attempt, so that it is not reported as
          // a network failure.
          if (cancel.is_set() || sync::is_cancelled(response.error())) return cancelled<json::Value>();
          if (last) return std::unexpected(std::move(response.error()));
        } else if (response->status >= 200 && response->status <= 299) {
          auto value = json::parse_value(response->body);
          // A successful status with a body that does not parse is final: it is not retried, even
          // if attempts are left.
          if (!value) return std::unexpected(std::move(value.error()));
          auto id = record_id(*value);
          if (!id) return std::unexpected(std::move(id.error()));
          // Without this check the metadata of another image would be used under the requested id.
          if (*id != image_id) return std::unexpected(Error("Mapillary 返回了不同的影像 ID"));
          return std::move(*value);
        } else if (!RetryPolicy::retried_status(response->status) || last) {
          return std::unexpected(Error(fmt::format("Mapillary metadata HTTP {}", response->status)));
        }
        return std::nullopt;
      },
      cancelled<json::Value>, cancelled<json::Value>);  // not exhausted: the last attempt always answers
}

// Follows the same pattern as ask_graph_api, but sends no Authorization header: the URL from the
// record is used as it stands. The record and the label serve the error message only.
std::expected<std::string, Error> fetch_thumbnail(const http::Client& client, const JobConfig& config,
                                                  const json::Value& record, const std::string& label,
                                                  const std::string& url, const sync::CancelFlag& cancel,
                                                  const DownloadContext& ctx) {
  using Answer = std::expected<std::string, Error>;
  return mapillary_retry_policy(config.tile_retries, ctx).run(
      cancel,
      [&](std::uint32_t, bool last) -> std::optional<Answer> {
        auto response = client.send(http::Request::get(url), cancel);
        if (!response) {
          if (cancel.is_set() || sync::is_cancelled(response.error())) return cancelled<std::string>();
          if (last) return std::unexpected(std::move(response.error()));
        } else if (response->status >= 200 && response->status <= 299) {
          return std::move(response->body);
        } else if (!RetryPolicy::retried_status(response->status) || last) {
          // The id is read from the record again for the message, and a record without a usable id
          // gives that error instead of the HTTP one.
          auto id = record_id(record);
          if (!id) return std::unexpected(std::move(id.error()));
          return std::unexpected(Error(fmt::format(
              "Mapillary image：影像 {}，规格 {}，HTTP {}；请检查已保存链接是否仍然有效", *id, label,
              response->status)));
        }
        return std::nullopt;
      },
      cancelled<std::string>, cancelled<std::string>);
}

}  // namespace

std::string graph_base_url(const platform::process::Environment& environment) {
  std::optional<std::string> setting = environment.get("GARVIK_MAPILLARY_GRAPH_URL");
  // A setting that is blank or not UTF-8 is ignored in favour of the default.
  std::string base = setting && platform::text::is_valid_utf8(*setting) && !platform::text::is_blank(*setting)
                         ? std::string(platform::text::trim(*setting))
                         : std::string(default_graph_url);
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// Looks in a fixed order: a record held in the options, then the directory of saved files. An
// empty optional means that nothing is configured and the caller should ask the API. A configured
// source that cannot be read or does not match is an error, with no fallback to the network.
std::expected<std::optional<json::Value>, Error> load_saved_mapillary_metadata(const JobConfig& config,
                                                                                const std::string& image_id) {
  // Checked before the id becomes part of a file name below.
  if (auto checked = parse_mapillary_image_id(json::Value(image_id)); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const MapillaryOptions& options = config.mapillary;
  json::Value record;
  if (options.metadata) {
    record = *options.metadata;
  } else if (options.metadata_file) {
    return std::unexpected(Error(fmt::format("影像 {} 尚未从完整下载元信息中读取", image_id)));
  } else if (!options.metadata_dir) {
    return std::optional<json::Value>();
  } else {
    fs::path file = fs::path(*options.metadata_dir) / (image_id + ".json");
    auto text = platform::fs::read_file(file);
    if (!text) {
      return std::unexpected(std::move(text.error())
                                 .context(fmt::format("Mapillary metadata：影像 {} 的已保存元信息无法读取：{}", image_id,
                                                      platform::text::to_valid_utf8(file.native()))));
    }
    auto parsed = json::parse_value(*text);
    if (!parsed) {
      return std::unexpected(
          std::move(parsed.error()).context(fmt::format("Mapillary metadata：影像 {} 的已保存元信息格式无效", image_id)));
    }
    record = std::move(*parsed);
  }
  // Applies to both sources, so a file named after one image but holding another's record is
  // refused.
  auto id = record_id(record);
  if (!id) return std::unexpected(std::move(id.error()));
  if (*id != image_id) return std::unexpected(Error(fmt::format("Mapillary metadata：已保存元信息与影像 {} 不匹配", image_id)));
  return std::optional<json::Value>(std::move(record));
}

namespace {

// The relative path an image of size `label` is written under.
std::string sized_output_path(const JobConfig& config, const std::string& label, const PanoramaMetadata& metadata) {
  // Works on a copy, so the caller's config keeps its own image_size while the path is computed
  // for this label.
  JobConfig sized = config;
  sized.mapillary.image_size = label;
  return mapillary_output_path(sized, metadata);
}

}  // namespace

// The identity checks come first and run even with overwrite set or without a folder, so a
// mismatched record is an error in those cases too. After that, the first planned size with a
// usable file gives the row; an empty optional means the image must be downloaded.
std::expected<std::optional<ManifestRow>, Error> find_existing_mapillary_output(const JobConfig& config,
                                                                               const OutputFolder* folder,
                                                                               const std::string& image_id,
                                                                               const json::Value& record) {
  const Error mismatch("Mapillary metadata：数据来源或影像 ID 不匹配");
  if (config.provider != "mapillary") return std::unexpected(mismatch);
  auto id = record_id(record);
  if (!id) return std::unexpected(std::move(id.error()));
  if (*id != image_id) return std::unexpected(mismatch);
  // A record without a provider passes; one that names another provider does not.
  if (record.is_object() && record.contains("provider") && record["provider"] != "mapillary") {
    return std::unexpected(mismatch);
  }
  if (config.overwrite || !folder) return std::optional<ManifestRow>();
  auto metadata = parse_mapillary_metadata(record, image_id);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  auto plan = choose_mapillary_sizes(record, config);
  if (!plan) return std::unexpected(std::move(plan.error()));
  for (const std::string& size : plan->sizes) {
    std::string relative = sized_output_path(config, size, *metadata);
    // Only a regular file, reached with no link on the way, is an image of this folder; one that fails the check
    // is downloaded again.
    auto image = open_present_image(*folder, relative);
    if (!image) continue;
    auto found = check_image_integrity(image->fd(), std::nullopt, std::nullopt);
    if (!found) continue;
    // Either side falling short rules the file out: with 2048 × 1024 required, a file of 2048 ×
    // 1000 is passed over and the next size is tried.
    if (plan->required_size &&
        (found->width < plan->required_size->first || found->height < plan->required_size->second)) {
      continue;
    }
    // The row takes its width and height from the file that was checked, not from the metadata.
    return std::optional<ManifestRow>(build_metadata_row(*metadata, "exists", 0, relative, "", found->width,
                                                         found->height, depth_map_disabled_outcome()));
  }
  return std::optional<ManifestRow>();
}

// Decodes, checks, shrinks if asked and encodes one image. The answer is the encoded image,
// TooSmall when the caller should try its next size, or an error. The permit is taken by value, so
// it belongs to this call and not to the caller.
Prepared prepare_mapillary_image(std::span<const std::uint8_t> bytes, sync::Semaphore::Permit permit,
                                 std::optional<std::uint32_t> resize_width, std::optional<std::uint32_t> resize_height,
                                 std::optional<std::pair<std::uint32_t, std::uint32_t>> required_size,
                                 bool another_size_left, std::uint8_t quality) {
  auto decoded = platform::image::decode(bytes);
  if (!decoded) return std::move(decoded.error());
  platform::image::RgbImage image = std::move(*decoded);
  const std::uint32_t width = image.width(), height = image.height();
  // Compared before any resizing, so the requirement applies to the image as it was downloaded.
  if (required_size && (width < required_size->first || height < required_size->second)) {
    if (another_size_left) return TooSmall{};
    return Error(fmt::format("Mapillary metadata：已有规格链接返回的影像尺寸 {} × {} 无法满足所需的 {} × {}", width, height,
                             required_size->first, required_size->second));
  }
  // Resizing needs both limits, and a zero in either turns it off. An image that already fits is
  // left alone, so nothing is enlarged.
  if (resize_width && resize_height && *resize_width != 0 && *resize_height != 0 &&
      (width > *resize_width || height > *resize_height)) {
    // The smaller ratio makes both sides fit and keeps the proportions: 4096 × 2048 within 1000 ×
    // 1000 gives about 0.244, so the result is 1000 × 500.
    const double ratio = std::min(static_cast<double>(*resize_width) / width, static_cast<double>(*resize_height) / height);
    auto side = [&](std::uint32_t v) {
      // At least one pixel is kept: 5000 × 2 within 100 × 100 has ratio 0.02, which would round
      // the height to 0.
      return static_cast<std::uint32_t>(std::max(std::round(static_cast<double>(v) * ratio), 1.0));
    };
    auto fitted = platform::image::resize_lanczos3(image, side(width), side(height));
    if (!fitted) return std::move(fitted.error());
    image = std::move(*fitted);
  }
  auto encoded = encode_jpeg(image, std::nullopt, std::nullopt, quality);
  // Given back as soon as encoding is done, whether or not it succeeded, so another image can
  // start.
  permit.release();
  if (!encoded) return std::move(encoded.error());
  return std::move(*encoded);
}

// The folder must not be null, because its path is used for the item. The outcome is an existing
// row, an item to write, or an error.
ItemOutcome download_mapillary_image(const http::Client& client, const JobConfig& config,
                                     const std::shared_ptr<const OutputFolder>& folder,
                                     const std::string& image_id, const sync::CancelFlag& cancel,
                                     sync::Semaphore& image_limit, const DownloadContext& ctx) {
  if (auto valid = validate_mapillary_options(config, *ctx.environment); !valid) return std::move(valid.error());
  if (cancel.is_set()) return sync::cancelled_error();
  auto saved = load_saved_mapillary_metadata(config, image_id);
  if (!saved) return std::move(saved.error());
  json::Value record;
  if (*saved) {
    record = std::move(**saved);
  } else {
    auto asked = ask_graph_api(client, config, image_id, cancel, ctx);
    if (!asked) return std::move(asked.error());
    record = std::move(*asked);
  }
  // Failures of these two are held back until the existing-output check has run, so a provider or
  // id mismatch is reported ahead of them.
  auto metadata = parse_mapillary_metadata(record, image_id);
  auto plan = choose_mapillary_sizes(record, config);
  // One look at each size's name before the check decides both answers: what is there now is either a usable image
  // (the row says it exists) or something the item may replace; a file that appears after this look is never
  // replaced.
  std::vector<bool> replace_existing;
  // Holds one entry per planned size in the same order, which lets the loop below index it with i.
  // If either value failed it stays empty, and the function returns before that loop.
  if (metadata && plan) {
    for (const std::string& label : plan->sizes) {
      replace_existing.push_back(config.overwrite ||
                                 something_at(*folder, sized_output_path(config, label, *metadata)));
    }
  }
  auto existing = find_existing_mapillary_output(config, folder.get(), image_id, record);
  if (!existing) return std::move(existing.error());
  if (*existing) return std::move(**existing);
  if (!metadata) return std::move(metadata.error());
  if (!plan) return std::move(plan.error());

  // TooSmall is the one answer that moves on to the next size; a failed download, decode or encode
  // ends the item.
  for (std::size_t i = 0; i < plan->sizes.size(); ++i) {
    const std::string& label = plan->sizes[i];
    auto url = mapillary_size_url(record, label);
    if (!url) return std::move(url.error());
    auto bytes = fetch_thumbnail(client, config, record, label, *url, cancel, ctx);
    if (!bytes) return std::move(bytes.error());
    // Taken after the download, so a slow network does not hold an image slot.
    auto permit = image_limit.acquire();
    if (!permit) return Error("image processing semaphore closed");
    // A view into the downloaded body, which has to stay alive until the preparation returns.
    std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
    Prepared prepared = prepare_mapillary_image(data, std::move(*permit), config.resize_width, config.resize_height,
                                                plan->required_size, i + 1 < plan->sizes.size(), config.jpeg_quality);
    if (std::holds_alternative<TooSmall>(prepared)) continue;
    if (auto* error = std::get_if<Error>(&prepared)) return std::move(*error);
    auto& encoded = std::get<EncodedImage>(prepared);

    WriteItem item;
    // Has to come before the metadata is moved into the item below, because the path is computed
    // from it.
    item.file_name = sized_output_path(config, label, *metadata);
    item.target_path = folder->path() / item.file_name;
    item.panoid = image_id;
    item.jpeg_bytes = std::move(encoded.bytes);
    item.width = encoded.width;
    item.height = encoded.height;
    item.save_depth_maps = false;
    item.zoom = 0;
    // Uses the answer recorded before the existing-output check, not a fresh look, so a file that
    // turned up in the meantime is not marked for replacement unless overwrite is set.
    item.replace_existing = replace_existing[i];
    // Moving out of the shared metadata is fine inside the loop because the function returns right
    // after.
    item.metadata = std::move(*metadata);
    return item;
  }
  return Error("no image size left to try");  // not reached: the last size never answers TooSmall
}

}  // namespace garvik::core::mapillary
