#pragma once
// The check a user runs before setting up a distributed job: does the shared output folder work from this
// machine? It never fails; every outcome, including an unusable folder, is a protocol::StoragePathCheck whose message says
// what was found. Runs on the request thread and shares nothing: each probe file has its own random name.

#include <span>
#include <string>
#include <string_view>

#include "commands/registry.h"
#include "platform/json/value.h"

namespace garvik::commands {

// Mode "upload-back" (exact, after trimming) needs no shared folder and is answered without touching the disk.
// Any other mode probes `path`: it must be a folder (links followed) in which a small file can be created and
// written; the probe file is removed again.
struct StorageCheckArgs {
  std::string path;
  std::string mode;
};
std::expected<platform::json::Value, Error> validate_worker_storage_path(const StorageCheckArgs& args);

std::span<const Command> storage_commands();

}  // namespace garvik::commands

namespace garvik::platform::json {

template <>
struct Record<commands::StorageCheckArgs> {
  using T = commands::StorageCheckArgs;
  static constexpr std::string_view name = "StorageCheckArgs";
  static constexpr auto fields = std::tuple{commands::field<commands::arg::Text>("path", &T::path),
                                            commands::field<commands::arg::Text>("mode", &T::mode)};
};

}  // namespace garvik::platform::json
