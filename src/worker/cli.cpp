/*
 * Builds the garvik-worker command line from three subcommands, each tied to one record type: an
 * option's text is parsed into the record member named beside it. The definition is built anew on
 * each parse, and the subcommand given decides which alternative of Cli comes back. The defaults
 * stand both here and in the records of cli.h, so a change to one has to be made in the other.
 */
#include "worker/cli.h"

#include <fmt/format.h>

#include "platform/cli/record_command.h"
#include "protocol/worker_records.h"
#include "service/service_url.h"

namespace garvik::worker {

namespace {

using platform::cli::Arg;
using platform::cli::Command;
using platform::cli::RecordCommand;

// The pairing code may come from the environment, so that programs starting a worker keep it off the command line
// (where every user of the machine can read it).
Arg pairing_code() { return Arg::option("pairing_code").env(std::string(service::pairing_code_variable)); }

// R needs the members server, pairing_code, name and workers. Register and Run both get their
// connection options here, so a changed default or option name reaches both subcommands.
template <class R>
void add_connection_args(RecordCommand<R>& command) {
  command.arg(Arg::option("server").required(), &R::server)
      .arg(pairing_code().required(), &R::pairing_code)
      .arg(Arg::option("name").default_value("Garvik Worker"), &R::name)
      .arg(Arg::option("workers").default_value(8), &R::workers);
}

RecordCommand<Cli> worker_cli() {
  RecordCommand<Controller> controller("controller");
  // The controller's code does not use pairing_code(): this option is neither required nor read
  // from the environment, and when it is not given the member has no value, which is how the need
  // for a random code is recognised.
  controller.about("Run this machine as the controller. The controller owns task output paths and final writes")
      .arg(Arg::option("port").default_value(8787), &Controller::port)
      .arg(Arg::option("pairing_code")
               .help(fmt::format("Code workers must present. Without it a random code is made and printed; "
                                 "pass {} to use the well-known default",
                                 default_pairing_code)),
           &Controller::pairing_code)
      .arg(Arg::option("node").default_value("node"), &Controller::node)
      .arg(Arg::option("service_script").value_name("SERVER.JS").required(), &Controller::service_script);

  RecordCommand<Register> reg("register");
  reg.about("Register this machine with a controller once, print the node it was given and exit");
  add_connection_args(reg);

  RecordCommand<Run> run("run");
  run.about("Join a controller and work its download tasks until stopped (--real downloads; without it, mock tasks)");
  add_connection_args(run);
  // A limit of 0 tasks means no limit. The proxy port is demanded only together with --real, and
  // its member has no value when it is not given.
  run.arg(Arg::option("interval_ms").default_value(1000), &Run::interval_ms)
      .arg(Arg::option("max_tasks").default_value(0), &Run::max_tasks)
      .arg(Arg::flag("real"), &Run::real)
      .arg(Arg::option("proxy_port")
               .value_name("PORT")
               .required_if("real")
               .help("Loopback HTTP/mixed proxy port. Required for --real and tested before registration"),
           &Run::proxy_port)
      .arg(Arg::option("temp_dir")
               .hidden_alias("output")
               .default_value("")
               .help("Optional local temporary cache root. Final files are always written by the controller"),
           &Run::temp_dir);

  RecordCommand<Cli> root("garvik-worker");
  root.about("Garvik LAN worker node")
      .version(std::string(protocol::worker_version))
      .subcommand(std::move(controller))
      .subcommand(std::move(reg))
      .subcommand(std::move(run))
      .subcommand_required()
      .help_when_empty();
  return root;
}

}  // namespace

std::expected<Cli, platform::cli::Exit> parse_worker_cli(std::span<const std::string> argv) {
  return worker_cli().parse(argv);
}

}  // namespace garvik::worker
