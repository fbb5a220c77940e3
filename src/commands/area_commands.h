/*
 * Defines what the job commands take as arguments and how each is read from JSON. Every struct is
 * paired with a Record specialisation further down that ties its members to keys, so a member
 * added to a struct also needs a line there. The pairs share a header, so code that includes a
 * struct sees its description too. The values arrive as sent: ids, distances and folders are
 * checked later, by the functions behind the commands.
 */
#pragma once
// Area metadata jobs on a controller service, and exports of an area's selection and retry candidates.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "commands/registry.h"

namespace garvik::commands {

// Shared by the commands that get, cancel and resume a job and by the one that loads its result.
struct AreaJobArgs {
  std::string job_id;
  std::string server_url;
};

struct AreaStartArgs {
  protocol::AreaMetadataRequest request;
  std::string server_url;
};

struct AreaUpdateArgs {
  std::string job_id;
  protocol::AreaMetadataRequest request;
  std::string server_url;
};

struct AreaMoveArgs {
  std::string job_id;
  // Unset when the caller gives no index; move_job then uses 0.
  std::optional<std::uint64_t> to_index;
  std::string server_url;
};

struct AreaSaveArgs {
  std::string job_id;
  std::string server_url;
  // May arrive blank or with blanks around it; the save trims it and refuses an empty one.
  std::string output_dir;
};

std::span<const Command> area_commands();

}  // namespace garvik::commands

namespace garvik::platform::json {

// The quoted camelCase names are what callers send, so renaming a key breaks them, while a member
// can be renamed freely.
template <>
struct Record<commands::AreaJobArgs> {
  using T = commands::AreaJobArgs;
  static constexpr std::string_view name = "AreaJobArgs";
  static constexpr auto fields = std::tuple{
      commands::field<commands::arg::Text>("jobId", &T::job_id),
      commands::field<commands::arg::Text>("serverUrl", &T::server_url),
  };
};

template <>
struct Record<commands::AreaStartArgs> {
  using T = commands::AreaStartArgs;
  static constexpr std::string_view name = "AreaStartArgs";
  static constexpr auto fields = std::tuple{
      commands::field<commands::arg::AreaRequest>("request", &T::request),
      commands::field<commands::arg::Text>("serverUrl", &T::server_url),
  };
};

template <>
struct Record<commands::AreaUpdateArgs> {
  using T = commands::AreaUpdateArgs;
  static constexpr std::string_view name = "AreaUpdateArgs";
  static constexpr auto fields = std::tuple{
      commands::field<commands::arg::Text>("jobId", &T::job_id),
      commands::field<commands::arg::AreaRequest>("request", &T::request),
      commands::field<commands::arg::Text>("serverUrl", &T::server_url),
  };
};

template <>
struct Record<commands::AreaMoveArgs> {
  using T = commands::AreaMoveArgs;
  static constexpr std::string_view name = "AreaMoveArgs";
  static constexpr auto fields = std::tuple{
      commands::field<commands::arg::Text>("jobId", &T::job_id),
      commands::field<commands::arg::OptionalCount>("toIndex", &T::to_index),
      commands::field<commands::arg::Text>("serverUrl", &T::server_url),
  };
};

template <>
struct Record<commands::AreaSaveArgs> {
  using T = commands::AreaSaveArgs;
  static constexpr std::string_view name = "AreaSaveArgs";
  static constexpr auto fields = std::tuple{
      commands::field<commands::arg::Text>("jobId", &T::job_id),
      commands::field<commands::arg::Text>("serverUrl", &T::server_url),
      commands::field<commands::arg::Text>("outputDir", &T::output_dir),
  };
};

}  // namespace garvik::platform::json
