#pragma once
// `garvik-worker controller`: runs the controller service in the foreground and reports how it ended. It never
// succeeds: a service that stops is the end of the controller.

#include <expected>
#include <string>

#include "platform/error/error.h"
#include "platform/process/child.h"
#include "worker/cli.h"
#include "worker/output.h"

namespace garvik::worker {

using platform::process::describe_wait_status;

// A fresh code of four groups of four letters and digits, for a controller started without one.
std::string random_pairing_code();

std::expected<void, Error> run_controller_service(const Controller& options, Output& output);

}  // namespace garvik::worker
