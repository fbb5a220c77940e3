#pragma once
// Installs the Mapillary source into the download engine's hooks. Every program that runs jobs calls it once at
// start, before any job runs.

namespace garvik::core::mapillary {

void install_mapillary_source();

}  // namespace garvik::core::mapillary
