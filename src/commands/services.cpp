/*
 * Builds the state commands share. The environment is kept by reference, so it must outlive the
 * Services object.
 */
#include "commands/services.h"

#include "core/mapillary/provider.h"
#include "core/streetview_provider.h"

namespace garvik::commands {

Services::Services(std::size_t threads, const platform::process::Environment& environment)
    : environment(environment),
      engine(core::provider_list(core::streetview_provider(), core::mapillary::mapillary_provider()), environment),
      blocking(threads) {}

}  // namespace garvik::commands
