#pragma once
// The Mapillary provider: image ids from lists or a metadata file, an optional area fetch before the items, the
// items streamed from a complete metadata file, and each image's thumbnail download.

#include <memory>

#include "core/provider.h"

namespace garvik::core::mapillary {

std::unique_ptr<const Provider> mapillary_provider();

}  // namespace garvik::core::mapillary
