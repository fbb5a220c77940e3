#include "console/console_main.h"

#include <iostream>

#include <fmt/format.h>

#include "console/config_commands.h"
#include "console/download_command.h"
#include "core/engine.h"
#include "core/mapillary/provider.h"
#include "core/streetview_provider.h"

namespace garvik::console {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Subcommands whose flows live elsewhere and are not part of this build yet.
Error not_available(std::string_view command) {
  return Error(fmt::format("`garvik-tui {}` is not available in this build yet", command));
}

}  // namespace

std::expected<void, Error> run_console_command(const Cli& cli, const platform::process::Environment& environment,
                                               std::ostream& out, std::ostream& err) {
  return std::visit(
      Overloaded{
          [&](const Download& options) {
            const core::Engine engine(
                core::provider_list(core::streetview_provider(), core::mapillary::mapillary_provider()), environment);
            return run_download_command(engine, options, environment, out, err);
          },
          [&](const Metadata&) -> std::expected<void, Error> { return std::unexpected(not_available("metadata")); },
          [&](const Parse&) -> std::expected<void, Error> { return std::unexpected(not_available("parse")); },
          [&](const Status&) -> std::expected<void, Error> { return std::unexpected(not_available("status")); },
          [&](const Area&) -> std::expected<void, Error> { return std::unexpected(not_available("area")); },
          [&](const Workers&) -> std::expected<void, Error> { return std::unexpected(not_available("workers")); },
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
