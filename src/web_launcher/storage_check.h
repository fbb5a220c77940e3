#pragma once
// The check a user runs before setting up a distributed job: does the shared output folder work from this
// machine? It never fails; every outcome, including an unusable folder, is a StoragePathCheck whose message says
// what was found. Runs on the request thread and shares nothing: each probe file has its own random name.

#include <string_view>

#include "platform/json/value.h"

namespace garvik::web_launcher {

// Mode "upload-back" (exact, after trimming) needs no shared folder and is answered without touching the disk.
// Any other mode probes `path`: it must be a folder (links followed) in which a small file can be created and
// written; the probe file is removed again.
platform::json::Value validate_worker_storage_path(std::string_view path, std::string_view mode);

}  // namespace garvik::web_launcher
