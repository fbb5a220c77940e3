#pragma once
// `garvik-tui area ...`: area metadata jobs on the controller: the advertised strategies, a tiles plan, start,
// poll, cancel, and the result saved as the six export files. No area call sends the pairing code.

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "console/area_inputs.h"
#include "console/cli.h"
#include "platform/error/error.h"
#include "platform/json/value.h"
#include "platform/process/environment.h"

namespace garvik::console {

// The body of a new area job.
platform::json::Value area_job_request(const AreaStart& options, const std::vector<AreaPoint>& polygon,
                                       double distance_m, const std::optional<std::vector<AreaPoint>>& seeds);

// The crawl distance of `area start`: --distance-m, else --density, else 463 m.
std::expected<double, Error> area_crawl_distance(const AreaStart& options);

// The shortest decimal text of a distance, without exponent, without fraction when whole.
std::string distance_text(double metres);

std::expected<void, Error> run_area_command(const AreaCommand& command, const std::optional<std::string>& server,
                                            const platform::process::Environment& environment, std::ostream& out,
                                            std::ostream& err);

}  // namespace garvik::console
