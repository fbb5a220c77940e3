#pragma once
// Records of an area metadata job request. garvik does not interpret the settings: it reads the request from a
// command's arguments and writes it again, field for field, as the compact body sent to the controller service.
// Reading and writing it back therefore puts the keys in declared order and drops keys the record does not know.
//
// AreaPoint is the point of every area record; its longitude key is "lng", where job and dataset records say "lon".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/record.h"

namespace garvik::protocol {

namespace json = platform::json;

struct AreaPoint {
  double lat = 0;
  double lng = 0;

  bool operator==(const AreaPoint&) const = default;
};

struct AreaMetadataOptions {
  bool outdoor_only = false;
  std::string search_type;

  bool operator==(const AreaMetadataOptions&) const = default;
};

struct AreaDateFilter {
  std::string from;
  std::string to;

  bool operator==(const AreaDateFilter&) const = default;
};

struct AreaMetadataFilters {
  AreaDateFilter date;
  std::string copyright;
  std::uint64_t sample_size = 0;

  bool operator==(const AreaMetadataFilters&) const = default;
};

// Any number of corners and any distance read; validate_area_metadata_request checks them.
struct AreaMetadataRequest {
  std::optional<std::string> strategy;
  std::vector<AreaPoint> bounds_coordinates;
  double crawling_distance_meters = 0;
  AreaMetadataOptions options;
  AreaMetadataFilters filters;
  std::optional<std::vector<AreaPoint>> seed_points;
  std::optional<std::string> output_dir;

  bool operator==(const AreaMetadataRequest&) const = default;
};

// The request body of a new or changed area job: every key, absent ones as null.
std::string write_area_metadata_request_text(const AreaMetadataRequest& request);

std::string write_area_point_pretty_text(const AreaPoint& point);

}  // namespace garvik::protocol

template <>
struct garvik::platform::json::Record<garvik::protocol::AreaPoint> {
  using P = garvik::protocol::AreaPoint;
  static constexpr std::string_view name = "AreaPoint";
  static constexpr auto fields = std::tuple{
      required("lat", &P::lat),
      required("lng", &P::lng),
  };
};

template <>
struct garvik::platform::json::Record<garvik::protocol::AreaMetadataOptions> {
  using O = garvik::protocol::AreaMetadataOptions;
  static constexpr std::string_view name = "AreaMetadataOptions";
  static constexpr auto fields = std::tuple{
      required("outdoorOnly", &O::outdoor_only),
      required("searchType", &O::search_type),
  };
};

template <>
struct garvik::platform::json::Record<garvik::protocol::AreaDateFilter> {
  using D = garvik::protocol::AreaDateFilter;
  static constexpr std::string_view name = "AreaDateFilter";
  static constexpr auto fields = std::tuple{
      required("from", &D::from),
      required("to", &D::to),
  };
};

template <>
struct garvik::platform::json::Record<garvik::protocol::AreaMetadataFilters> {
  using F = garvik::protocol::AreaMetadataFilters;
  static constexpr std::string_view name = "AreaMetadataFilters";
  static constexpr auto fields = std::tuple{
      required("date", &F::date),
      required("copyright", &F::copyright),
      required("sampleSize", &F::sample_size),
  };
};

template <>
struct garvik::platform::json::Record<garvik::protocol::AreaMetadataRequest> {
  using R = garvik::protocol::AreaMetadataRequest;
  static constexpr std::string_view name = "AreaMetadataRequest";
  static constexpr auto fields = std::tuple{
      optional("strategy", &R::strategy),
      required("boundsCoordinates", &R::bounds_coordinates),
      required("crawlingDistanceMeters", &R::crawling_distance_meters),
      required("options", &R::options),
      required("filters", &R::filters),
      optional("seedPoints", &R::seed_points),
      optional_defaulted("outputDir", &R::output_dir),
  };
};
