#pragma once
// Where proxy checks send their "is the internet reachable" request. Both the console's download preflight and the
// worker's proxy probe use it, so one setting points them both at a stand-in (tests, offline networks).

#include <string>

#include "platform/process/environment.h"

namespace garvik::core {

inline constexpr const char* default_connectivity_check_url = "https://www.google.com/generate_204";

// GARVIK_CONNECTIVITY_CHECK_URL when set and not empty, else the public endpoint that answers 204.
std::string connectivity_check_url(const platform::process::Environment& environment);

}  // namespace garvik::core
