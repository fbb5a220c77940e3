/*
 * Parses the command line into a Cli and hands its command variant to the one function that
 * carries it out. run_console supplies the real process environment and standard streams;
 * run_console_command takes them as arguments, though the config command still reads std::cin
 * directly.
 */
#include "console/console_main.h"

#include <iostream>

#include <fmt/format.h>

#include "console/area_command.h"
#include "console/config_commands.h"
#include "console/download_command.h"
#include "console/local_commands.h"
#include "console/status_command.h"
#include "console/workers_command.h"
#include "core/engine.h"
#include "core/mapillary/provider.h"
#include "core/streetview_provider.h"

namespace garvik::console {

namespace {

// Joins the lambdas into one callable, so std::visit picks the handler by the command's type. The
// using-declaration is needed because operators inherited from several bases would otherwise be
// ambiguous.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

std::expected<void, Error> run_console_command(const Cli& cli, const platform::process::Environment& environment,
                                               std::ostream& out, std::ostream& err) {
  return std::visit(
      Overloaded{
          [&](const Download& options) {
            // Built only in this branch, so the other commands set up no engine or providers.
            const core::Engine engine(
                core::provider_list(core::streetview_provider(), core::mapillary::mapillary_provider()), environment);
            return run_download_command(engine, options, environment, out, err);
          },
          [&](const Metadata& options) { return run_metadata_command(options, environment, out, err); },
          [&](const Parse& options) { return run_parse_command(options, out); },
          [&](const Status&) -> std::expected<void, Error> {
            // An unreachable service still yields a report, which is printed and counts as
            // success; only a failed probe becomes an error. The lambda names its return type
            // because its two return statements have different types.
            auto report = probe_service_status(resolve_service_url(cli.server, environment));
            if (!report) return std::unexpected(report.error());
            out << format_service_status(*report) << std::flush;
            return {};
          },
          [&](const Area& area) { return run_area_command(area.command, cli.server, environment, out, err); },
          [&](const Workers& workers) { return run_workers_command(workers.command, cli.server, environment, out); },
          [&](const Config& config) {
            return run_config_command(config.command, cli.server, environment, std::cin, out, err);
          },
          [&](const History& history) { return run_history_command(history, environment, out); },
      },
      cli.command);
}

std::expected<void, Error> run_console(int argc, const char* const* argv) {
  const Cli cli = parse_cli(argc, argv);
  return run_console_command(cli, platform::process::process_environment(), std::cout, std::cerr);
}

}  // namespace garvik::console
