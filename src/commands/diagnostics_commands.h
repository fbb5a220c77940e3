#pragma once
// The diagnostics bundle: what a user sends along with a report. The bundle itself is built below; the command
// copies the job table's statuses for it and names the application.

#include <expected>
#include <span>

#include "commands/registry.h"
#include "diagnostics/bundle.h"
#include "platform/error/error.h"
#include "platform/json/value.h"

namespace garvik::commands {

// Writes a bundle from the front end's "request" and every filed download job; answers {path, redaction, summary}.
std::expected<diagnostics::DiagnosticsExportReply, Error> export_diagnostics_bundle(
    const RequestOf<diagnostics::DiagnosticsExportRequest>& args, Services& services);

std::span<const Command> diagnostics_commands();

}  // namespace garvik::commands
