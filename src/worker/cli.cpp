#include "worker/cli.h"

#include <fmt/format.h>

#include "protocol/worker_records.h"
#include "service/service_url.h"

namespace garvik::worker {

namespace {

using platform::cli::Arg;
using platform::cli::Command;
using platform::cli::Matches;
using platform::cli::UsageError;
using platform::cli::ValueKind;

// The pairing code may come from the environment, so that programs starting a worker keep it off the command line
// (where every user of the machine can read it).
Arg pairing_code() { return Arg::option("pairing_code").env(std::string(service::pairing_code_variable)); }

void add_connection_args(Command& command) {
  command.arg(Arg::option("server").required())
      .arg(pairing_code().required())
      .arg(Arg::option("name").default_value("Garvik Worker"))
      .arg(Arg::option("workers").kind(ValueKind::u32).default_value(8));
}

template <class T>
void take(const Matches& m, const char* id, T& field, std::optional<UsageError>& error) {
  if (error) return;
  if (auto value = m.required<T>(id)) {
    field = std::move(*value);
  } else {
    error = value.error();
  }
}

std::expected<Cli, UsageError> cli_from(const Matches& matches) {
  auto sub = matches.subcommand();
  if (!sub) return std::unexpected(sub.error());
  const auto& [name, m] = *sub;
  std::optional<UsageError> error;
  Cli cli;
  if (name == "controller") {
    Controller c;
    take(*m, "port", c.port, error);
    c.pairing_code = m->get<std::string>("pairing_code");
    take(*m, "node", c.node, error);
    take(*m, "service_script", c.service_script, error);
    cli = std::move(c);
  } else if (name == "register") {
    Register r;
    take(*m, "server", r.server, error);
    take(*m, "pairing_code", r.pairing_code, error);
    take(*m, "name", r.name, error);
    take(*m, "workers", r.workers, error);
    cli = std::move(r);
  } else if (name == "run") {
    Run r;
    take(*m, "server", r.server, error);
    take(*m, "pairing_code", r.pairing_code, error);
    take(*m, "name", r.name, error);
    take(*m, "workers", r.workers, error);
    take(*m, "interval_ms", r.interval_ms, error);
    take(*m, "max_tasks", r.max_tasks, error);
    take(*m, "real", r.real, error);
    r.proxy_port = m->get<std::uint16_t>("proxy_port");
    take(*m, "temp_dir", r.temp_dir, error);
    cli = std::move(r);
  } else {
    return std::unexpected(Matches::unrecognized_subcommand(name));
  }
  if (error) return std::unexpected(*error);
  return cli;
}

}  // namespace

Command build_worker_cli() {
  Command controller("controller");
  controller.about("Run this machine as the controller. The controller owns task output paths and final writes")
      .arg(Arg::option("port").kind(ValueKind::u16).default_value(8787))
      .arg(Arg::option("pairing_code")
               .help(fmt::format("Code workers must present. Without it a random code is made and printed; "
                                 "pass {} to use the well-known default",
                                 default_pairing_code)))
      .arg(Arg::option("node").default_value("node"))
      .arg(Arg::option("service_script").value_name("SERVER.JS").required());

  Command reg("register");
  reg.about("Register this machine with a controller once, print the node it was given and exit");
  add_connection_args(reg);

  Command run("run");
  run.about("Join a controller and work its download tasks until stopped (--real downloads; without it, mock tasks)");
  add_connection_args(run);
  run.arg(Arg::option("interval_ms").kind(ValueKind::u64).default_value(1000))
      .arg(Arg::option("max_tasks").kind(ValueKind::u32).default_value(0))
      .arg(Arg::flag("real"))
      .arg(Arg::option("proxy_port")
               .value_name("PORT")
               .kind(ValueKind::u16)
               .required_if("real")
               .help("Loopback HTTP/mixed proxy port. Required for --real and tested before registration"))
      .arg(Arg::option("temp_dir")
               .hidden_alias("output")
               .default_value("")
               .help("Optional local temporary cache root. Final files are always written by the controller"));

  Command root("garvik-worker");
  root.about("Garvik LAN worker node")
      .version(std::string(protocol::worker_version))
      .subcommand(std::move(controller))
      .subcommand(std::move(reg))
      .subcommand(std::move(run))
      .subcommand_required()
      .help_when_empty();
  return root;
}

std::expected<Cli, platform::cli::Exit> parse_worker_cli(std::span<const std::string> argv) {
  const Command root = build_worker_cli();
  auto matches = platform::cli::try_parse(root, argv);
  if (!matches) return std::unexpected(std::move(matches.error()));
  auto cli = cli_from(*matches);
  if (!cli) {
    return std::unexpected(platform::cli::usage_exit(root, argv.empty() ? "" : std::string_view(argv.front()), cli.error()));
  }
  return std::move(*cli);
}

}  // namespace garvik::worker
