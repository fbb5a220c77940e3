#pragma once
// The controller service's reply to GET /version, as the programs read it. Every key is optional; no program of
// this system writes it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/record.h"

namespace garvik::core {

struct ServerAreaMetadataStatus {
  std::optional<std::uint64_t> concurrency;
  std::optional<std::uint64_t> fetch_timeout_ms;
  std::optional<std::vector<std::string>> strategies;

  bool operator==(const ServerAreaMetadataStatus&) const = default;
};

struct ServerVersionResponse {
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> build_id;
  std::optional<std::int64_t> started_at_millis;
  std::optional<std::vector<std::string>> features;
  std::optional<ServerAreaMetadataStatus> area_metadata;

  bool operator==(const ServerVersionResponse&) const = default;
};

// The reply body: the record in object or array form, then nothing but white space.
std::expected<ServerVersionResponse, Error> read_server_version_response_text(std::string_view body);

}  // namespace garvik::core

template <>
struct garvik::platform::json::Record<garvik::core::ServerAreaMetadataStatus> {
  using S = garvik::core::ServerAreaMetadataStatus;
  static constexpr std::string_view name = "ServerAreaMetadataStatus";
  static constexpr auto fields = std::tuple{
      optional("concurrency", &S::concurrency),
      optional("fetchTimeoutMs", &S::fetch_timeout_ms),
      optional("strategies", &S::strategies),
  };
};

template <>
struct garvik::platform::json::Record<garvik::core::ServerVersionResponse> {
  using V = garvik::core::ServerVersionResponse;
  static constexpr std::string_view name = "ServerVersionResponse";
  static constexpr auto fields = std::tuple{
      optional("name", &V::name),
      optional("version", &V::version),
      optional("buildId", &V::build_id),
      optional("startedAtMillis", &V::started_at_millis),
      optional("features", &V::features),
      optional("areaMetadata", &V::area_metadata),
  };
};
