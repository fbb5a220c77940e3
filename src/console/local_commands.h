#pragma once
// The console commands that need no controller and no config.json: `parse` counts the panorama ids of input
// files and typed-in text by the download rules; `metadata ACTION` runs one metadata task of the metadata program,
// progress on standard error and the result on standard output, cancelled by Ctrl-C or --cancel-after-ms.

#include <expected>
#include <cstdint>
#include <memory>
#include <ostream>
#include <thread>

#include "console/cli.h"
#include "platform/error/error.h"
#include "platform/json/value.h"
#include "platform/process/environment.h"
#include "platform/process/interrupt.h"
#include "platform/sync/cancel_flag.h"

namespace garvik::console {

// Sets the flag on Ctrl-C and, with a limit above 0, when the limit is over; once destroyed it sets nothing. When
// Ctrl-C cannot be watched the limit is not kept either.
class MetadataCancelWatch {
 public:
  MetadataCancelWatch(platform::sync::CancelFlag cancel, std::uint64_t cancel_after_ms);
  ~MetadataCancelWatch();
  MetadataCancelWatch(const MetadataCancelWatch&) = delete;
  MetadataCancelWatch& operator=(const MetadataCancelWatch&) = delete;

 private:
  std::unique_ptr<platform::process::InterruptWatcher> interrupt_;
  platform::sync::CancelFlag stop_;
  std::jthread timer_;
};

std::expected<void, Error> run_parse_command(const Parse& options, std::ostream& out);

// The task request of the metadata program, without its access token; fails for "process" without a recipe and
// for an unreadable or malformed recipe file.
std::expected<platform::json::Value, Error> metadata_task_request(const Metadata& options);

std::expected<void, Error> run_metadata_command(const Metadata& options,
                                                const platform::process::Environment& environment, std::ostream& out,
                                                std::ostream& err);

}  // namespace garvik::console
