#pragma once
// The checks every Mapillary job passes before anything is fetched, and the rule that finds its access token.

#include <expected>
#include <string>

#include "core/job_config.h"
#include "platform/error/error.h"
#include "platform/process/environment.h"

namespace garvik::core {

// The options' token without surrounding white space, else MAPILLARY_ACCESS_TOKEN as it is set.
std::expected<std::string, Error> mapillary_access_token(
    const MapillaryOptions& options,
    const platform::process::Environment& env = platform::process::process_environment());

// The first failing check's message, in a fixed order.
std::expected<void, Error> validate_mapillary_options(
    const JobConfig& config, const platform::process::Environment& env = platform::process::process_environment());

}  // namespace garvik::core
