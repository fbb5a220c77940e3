#pragma once
// The register and run flows of garvik-worker, and the dispatch of its command line.

#include <expected>
#include <span>
#include <string>

#include "platform/error/error.h"
#include "worker/cli.h"
#include "worker/lane.h"
#include "worker/output.h"

namespace garvik::worker {

// Measures the channel, registers once and prints the registration line.
std::expected<void, Error> worker_register_command(const Register& options, Output& output);

// Registers, then keeps one lane per slot running until every lane has ended (Ctrl-C, the task limit). A lane that
// fails is replaced after 2 s under the next lane number.
std::expected<void, Error> worker_run_command(const Run& options, Output& output, RealTaskRunner real_runner = {});

// Parses `argv` (program path first) and runs the chosen subcommand. Help, version and usage errors end the process.
std::expected<void, Error> dispatch_worker_command(std::span<const std::string> argv, Output& output);

}  // namespace garvik::worker
