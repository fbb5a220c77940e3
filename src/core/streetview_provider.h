#pragma once
// The Street View provider: panorama ids read from lists, each panorama's metadata, its tiles assembled into one
// canvas, and the optional resize and JPEG encoding under the engine's limits.

#include <memory>

#include "core/provider.h"

namespace garvik::core {

std::unique_ptr<const Provider> streetview_provider();

}  // namespace garvik::core
