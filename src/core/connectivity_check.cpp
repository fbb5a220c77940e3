#include "core/connectivity_check.h"

namespace garvik::core {

std::string connectivity_check_url(const platform::process::Environment& environment) {
  auto configured = environment.get("GARVIK_CONNECTIVITY_CHECK_URL");
  return configured && !configured->empty() ? std::move(*configured) : default_connectivity_check_url;
}

}  // namespace garvik::core
