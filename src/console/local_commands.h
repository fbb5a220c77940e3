#pragma once
// The two console commands that need no controller and no config.json: `parse` counts the panorama ids of input
// files and typed-in text by the download rules; `metadata ACTION` runs one metadata task of the metadata program,
// progress on standard error and the result on standard output, cancelled by Ctrl-C or --cancel-after-ms.

#include <expected>
#include <ostream>

#include "console/cli.h"
#include "platform/error/error.h"
#include "platform/json/value.h"
#include "platform/process/environment.h"

namespace garvik::console {

std::expected<void, Error> run_parse_command(const Parse& options, std::ostream& out);

// The task request of the metadata program, without its access token; fails for "process" without a recipe and
// for an unreadable or malformed recipe file.
std::expected<platform::json::Value, Error> metadata_task_request(const Metadata& options);

std::expected<void, Error> run_metadata_command(const Metadata& options,
                                                const platform::process::Environment& environment, std::ostream& out,
                                                std::ostream& err);

}  // namespace garvik::console
