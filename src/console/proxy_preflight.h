#pragma once
// The check that the loopback proxy given to `garvik-tui download` works end to end before a job starts: it
// reaches the internet (a connectivity-check URL answering 2xx) and fetches a real panorama tile that decodes as
// an image. Skipped when both engine endpoints point at this machine (benchmarks, tests).

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>

#include "platform/error/error.h"
#include "platform/process/environment.h"

namespace garvik::console {


struct PreflightOptions {
  std::string provider;
  std::optional<std::uint16_t> proxy_port;
  std::uint64_t timeout_secs = 20;
};

// True when GARVIK_PHOTO_META_URL_TEMPLATE and GARVIK_TILE_URL_TEMPLATE both name 127.0.0.1, ::1 or localhost.
bool uses_loopback_benchmark_endpoints(const platform::process::Environment& environment);

// The proxy URL the job is to use, none, or the failed probe. Prints its one line on `out`.
std::expected<std::optional<std::string>, Error> proxy_preflight(const PreflightOptions& options,
                                                                const platform::process::Environment& environment,
                                                                std::ostream& out);

}  // namespace garvik::console
