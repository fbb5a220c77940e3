#include "console/cli.h"

#include "core/job_config.h"
#include "platform/cli/parser.h"

namespace garvik::console {

namespace {

using platform::cli::Arg;
using platform::cli::Command;
using platform::cli::Matches;
using platform::cli::UsageError;
using platform::cli::ValueKind;

template <class T>
using Result = std::expected<T, UsageError>;

Command group(std::string name, std::string about = {}) {
  Command command(std::move(name));
  command.subcommand_required().help_when_empty();
  if (!about.empty()) command.about(std::move(about));
  return command;
}

Arg bbox() {
  return Arg::option("bbox").kind(ValueKind::f64).repeatable().value_delimiter(',').allow_hyphen_values();
}

Command download_command() {
  Command command("download");
  command.arg(Arg::option("provider").possible_values({"google", "mapillary"}).default_value("google"))
      .arg(Arg::option("mapillary_size").possible_values({"256", "1024", "2048", "original"}).default_value("2048"))
      .arg(Arg::option("mapillary_metadata_dir"))
      .arg(Arg::option("mapillary_metadata_file"))
      .arg(Arg::option("mapillary_image_subdir")
               .possible_values({"mapillary", "images/mapillary"})
               .default_value("mapillary"))
      .arg(Arg::option("source_size_mode").possible_values({"manual", "auto"}).default_value("manual"))
      .arg(bbox())
      .arg(Arg::option("input").short_name('i').repeatable())
      .arg(Arg::option("output").short_name('o').required())
      .arg(Arg::option("inline").default_value(""))
      .arg(Arg::option("zoom").kind(ValueKind::u8).default_value(3))
      .arg(Arg::option("resize").default_value("2048x1024").default_value_if("provider", "mapillary", "none"))
      .arg(Arg::option("workers").short_name('w').kind(ValueKind::u64).default_value(16))
      .arg(Arg::flag("auto_workers").help("Adapt worker count to network health instead of a fixed count"))
      .arg(Arg::flag("overwrite"))
      .arg(Arg::option("metadata_retries").kind(ValueKind::u32).default_value(6))
      .arg(Arg::option("tile_retries").kind(ValueKind::u32).default_value(4))
      .arg(Arg::option("timeout_secs").kind(ValueKind::u64).default_value(20))
      .arg(Arg::option("proxy_port")
               .value_name("PORT")
               .kind(ValueKind::u16)
               .required_if("provider", "google")
               .help("Loopback HTTP/mixed proxy port. Connectivity is verified before downloading"))
      .arg(Arg::option("jpeg_quality").kind(ValueKind::u8).default_value(95))
      .arg(Arg::flag("depth_maps").help("Also save Google depthmap PNGs and their metadata sidecars"))
      .arg(Arg::option("naming_template").default_value(std::string(core::default_naming_template)))
      .arg(Arg::option("cancel_after_ms").kind(ValueKind::u64).default_value(0))
      .arg(Arg::flag("resume").help("Require a resumable checkpoint for this input/output and continue from it"))
      .arg(Arg::flag("retry_failed").help("Retry panoids from the failed list of a previous run in the output dir"))
      .arg(Arg::option("categories")
               .value_name("CATS")
               .help("Comma-separated failure categories to retry (only with --retry-failed)"))
      .about("Download panoramas by Pano ID");
  return command;
}

Command metadata_command() {
  Command command("metadata");
  command.arg(Arg::positional("action").possible_values({"fetch", "import", "process", "inspect"}).required())
      .arg(Arg::option("workspace").required())
      .arg(bbox())
      .arg(Arg::option("input").repeatable())
      .arg(Arg::option("recipe"))
      .arg(Arg::option("revision").default_value("raw"))
      .arg(Arg::option("page").kind(ValueKind::u64).default_value(1))
      .arg(Arg::option("workers").kind(ValueKind::u64).default_value(8))
      .arg(Arg::option("proxy_port").kind(ValueKind::u16))
      .arg(Arg::option("timeout_secs").kind(ValueKind::u64).default_value(20))
      .arg(Arg::option("retries").kind(ValueKind::u32).default_value(6))
      .arg(Arg::option("cancel_after_ms").kind(ValueKind::u64).default_value(0))
      .about("获取、导入、处理或查看 Mapillary 元信息。");
  return command;
}

Command config_command() {
  Command set = group("set");
  set.subcommand(Command("server-url").arg(Arg::positional("value").required()))
      .subcommand(Command("pairing-code").arg(Arg::positional("value").required()));
  Command config = group("config", "CLI configuration (server URL, pairing code)");
  return config.subcommand(Command("show")).subcommand(std::move(set));
}

Arg bounds() { return Arg::option("bounds").value_name("LAT,LNG;...").allow_hyphen_values(); }
Arg job_id() { return Arg::positional("job_id").required(); }
Arg interval_ms() { return Arg::option("interval_ms").kind(ValueKind::u64).default_value("1000"); }

Command area_command() {
  Command area = group("area", "Area metadata collection through background backend jobs");
  Command strategy = group("strategy", "List available collection strategies from the backend");
  strategy.subcommand(Command("list"));
  Command start("start");
  start.arg(bounds())
      .arg(Arg::option("bounds_file").value_name("FILE"))
      .arg(Arg::option("strategy"))
      .arg(Arg::option("distance_m").value_name("M").kind(ValueKind::f64))
      .arg(Arg::option("density").value_name("sparse|medium|dense"))
      .arg(Arg::option("date_from").value_name("YYYY-MM"))
      .arg(Arg::option("date_to").value_name("YYYY-MM"))
      .arg(Arg::option("copyright").value_name("TEXT"))
      .arg(Arg::option("sample_size").value_name("N").kind(ValueKind::u64))
      .arg(Arg::flag("include_indoor").help("Include indoor captures (default is outdoor only)"))
      .arg(Arg::option("seed_file").value_name("FILE"))
      .about("Start a background area metadata job");
  return area.subcommand(std::move(strategy))
      .subcommand(Command("tiles-plan")
                      .arg(bounds())
                      .arg(Arg::option("bounds_file").value_name("FILE"))
                      .about("Show the deterministic polygon tiling plan for a bounds polygon"))
      .subcommand(std::move(start))
      .subcommand(Command("poll").arg(job_id()).arg(interval_ms()).about("Poll a job until it reaches a terminal state"))
      .subcommand(Command("cancel").arg(job_id()).about("Cancel a running area job"))
      .subcommand(Command("result")
                      .arg(job_id())
                      .arg(Arg::option("output").short_name('o').required())
                      .about("Download a finished job's result files into an output directory"));
}

Command workers_command() {
  Command job = group("job", "Create a distributed download job for connected workers");
  Command create("create");
  create.arg(Arg::option("input").short_name('i').repeatable())
      .arg(Arg::option("inline").default_value(""))
      .arg(Arg::option("output")
               .short_name('o')
               .default_value("")
               .help("Final output directory on the controller. Workers always upload artifacts back"))
      .arg(Arg::option("zoom").kind(ValueKind::u8).default_value("3"))
      .arg(Arg::option("resize").default_value("2048x1024"))
      .arg(Arg::option("jpeg_quality").kind(ValueKind::u8).default_value("95"))
      .arg(Arg::flag("overwrite"))
      .arg(Arg::flag("depth_maps"))
      .arg(Arg::option("naming_template").default_value(std::string(core::default_naming_template)))
      .arg(Arg::option("name").default_value("").help(
          "Optional task name (max 120 chars) shown in job dashboards and summaries"));
  job.subcommand(Command("list")
                     .arg(Arg::option("limit").kind(ValueKind::u64).default_value("10"))
                     .about("List the newest distributed jobs from the controller"))
      .subcommand(std::move(create))
      .subcommand(Command("poll").arg(job_id()).arg(interval_ms()).about("Poll a distributed job until terminal"))
      .subcommand(Command("cancel").arg(job_id()).about("Cancel a distributed job"));
  Command workers = group("workers", "Distributed worker console (list, pause/resume, shared jobs)");
  return workers.subcommand(Command("list").about("List registered worker nodes"))
      .subcommand(Command("pause").arg(Arg::positional("node_id").required()).about("Pause a worker node"))
      .subcommand(Command("resume").arg(Arg::positional("node_id").required()).about("Resume a paused worker node"))
      .subcommand(std::move(job));
}

// Reading every field of a variant in order, stopping at the first one the matches lack.
class Reader {
 public:
  explicit Reader(const Matches& matches) : matches_(matches) {}

  template <class T>
  void required(const char* id, T& field) {
    if (error_) return;
    if (auto value = matches_.required<T>(id)) {
      field = std::move(*value);
    } else {
      error_ = value.error();
    }
  }
  template <class T>
  void optional(const char* id, std::optional<T>& field) {
    field = matches_.get<T>(id);
  }
  template <class T>
  void many(const char* id, std::vector<T>& field) {
    field = matches_.get_many<T>(id);
  }

  template <class T>
  Result<T> done(T record) {
    if (error_) return std::unexpected(*error_);
    return record;
  }

 private:
  const Matches& matches_;
  std::optional<UsageError> error_;
};

Result<Download> download_from(const Matches& m) {
  Download d;
  Reader r(m);
  r.required("provider", d.provider);
  r.required("mapillary_size", d.mapillary_size);
  r.optional("mapillary_metadata_dir", d.mapillary_metadata_dir);
  r.optional("mapillary_metadata_file", d.mapillary_metadata_file);
  r.required("mapillary_image_subdir", d.mapillary_image_subdir);
  r.required("source_size_mode", d.source_size_mode);
  r.many("bbox", d.bbox);
  r.many("input", d.input);
  r.required("output", d.output);
  r.required("inline", d.inline_text);
  r.required("zoom", d.zoom);
  r.required("resize", d.resize);
  r.required("workers", d.workers);
  r.required("auto_workers", d.auto_workers);
  r.required("overwrite", d.overwrite);
  r.required("metadata_retries", d.metadata_retries);
  r.required("tile_retries", d.tile_retries);
  r.required("timeout_secs", d.timeout_secs);
  r.optional("proxy_port", d.proxy_port);
  r.required("jpeg_quality", d.jpeg_quality);
  r.required("depth_maps", d.depth_maps);
  r.required("naming_template", d.naming_template);
  r.required("cancel_after_ms", d.cancel_after_ms);
  r.required("resume", d.resume);
  r.required("retry_failed", d.retry_failed);
  r.optional("categories", d.categories);
  return r.done(std::move(d));
}

Result<Metadata> metadata_from(const Matches& m) {
  Metadata d;
  Reader r(m);
  r.required("action", d.action);
  r.required("workspace", d.workspace);
  r.many("bbox", d.bbox);
  r.many("input", d.input);
  r.optional("recipe", d.recipe);
  r.required("revision", d.revision);
  r.required("page", d.page);
  r.required("workers", d.workers);
  r.optional("proxy_port", d.proxy_port);
  r.required("timeout_secs", d.timeout_secs);
  r.required("retries", d.retries);
  r.required("cancel_after_ms", d.cancel_after_ms);
  return r.done(std::move(d));
}

Result<Parse> parse_from(const Matches& m) {
  Parse d;
  Reader r(m);
  r.many("input", d.input);
  r.required("inline", d.inline_text);
  return r.done(std::move(d));
}

Result<AreaCommand> area_from(const Matches& matches) {
  auto sub = matches.subcommand();
  if (!sub) return std::unexpected(sub.error());
  const auto& [name, m] = *sub;
  Reader r(*m);
  if (name == "strategy") {
    auto list = m->subcommand();
    if (!list) return std::unexpected(list.error());
    if (list->first != "list") return std::unexpected(Matches::unrecognized_subcommand(list->first));
    return AreaStrategy{};
  }
  if (name == "tiles-plan") {
    AreaTilesPlan d;
    r.optional("bounds", d.bounds);
    r.optional("bounds_file", d.bounds_file);
    return r.done(AreaCommand(std::move(d)));
  }
  if (name == "start") {
    AreaStart d;
    r.optional("bounds", d.bounds);
    r.optional("bounds_file", d.bounds_file);
    r.optional("strategy", d.strategy);
    r.optional("distance_m", d.distance_m);
    r.optional("density", d.density);
    r.optional("date_from", d.date_from);
    r.optional("date_to", d.date_to);
    r.optional("copyright", d.copyright);
    r.optional("sample_size", d.sample_size);
    r.required("include_indoor", d.include_indoor);
    r.optional("seed_file", d.seed_file);
    return r.done(AreaCommand(std::move(d)));
  }
  if (name == "poll") {
    AreaPoll d;
    r.required("job_id", d.job_id);
    r.required("interval_ms", d.interval_ms);
    return r.done(AreaCommand(std::move(d)));
  }
  if (name == "cancel") {
    AreaCancel d;
    r.required("job_id", d.job_id);
    return r.done(AreaCommand(std::move(d)));
  }
  if (name == "result") {
    AreaResult d;
    r.required("job_id", d.job_id);
    r.required("output", d.output);
    return r.done(AreaCommand(std::move(d)));
  }
  return std::unexpected(Matches::unrecognized_subcommand(name));
}

Result<WorkerJobCommand> worker_job_from(const Matches& matches) {
  auto sub = matches.subcommand();
  if (!sub) return std::unexpected(sub.error());
  const auto& [name, m] = *sub;
  Reader r(*m);
  if (name == "list") {
    WorkerJobList d;
    r.required("limit", d.limit);
    return r.done(WorkerJobCommand(d));
  }
  if (name == "create") {
    WorkerJobCreate d;
    r.many("input", d.input);
    r.required("inline", d.inline_text);
    r.required("output", d.output);
    r.required("zoom", d.zoom);
    r.required("resize", d.resize);
    r.required("jpeg_quality", d.jpeg_quality);
    r.required("overwrite", d.overwrite);
    r.required("depth_maps", d.depth_maps);
    r.required("naming_template", d.naming_template);
    r.required("name", d.name);
    return r.done(WorkerJobCommand(std::move(d)));
  }
  if (name == "poll") {
    WorkerJobPoll d;
    r.required("job_id", d.job_id);
    r.required("interval_ms", d.interval_ms);
    return r.done(WorkerJobCommand(std::move(d)));
  }
  if (name == "cancel") {
    WorkerJobCancel d;
    r.required("job_id", d.job_id);
    return r.done(WorkerJobCommand(std::move(d)));
  }
  return std::unexpected(Matches::unrecognized_subcommand(name));
}

Result<WorkersCommand> workers_from(const Matches& matches) {
  auto sub = matches.subcommand();
  if (!sub) return std::unexpected(sub.error());
  const auto& [name, m] = *sub;
  Reader r(*m);
  if (name == "list") return WorkersList{};
  if (name == "pause" || name == "resume") {
    std::string node_id;
    r.required("node_id", node_id);
    if (name == "pause") return r.done(WorkersCommand(WorkersPause{std::move(node_id)}));
    return r.done(WorkersCommand(WorkersResume{std::move(node_id)}));
  }
  if (name == "job") {
    auto job = worker_job_from(*m);
    if (!job) return std::unexpected(job.error());
    return WorkersJob{std::move(*job)};
  }
  return std::unexpected(Matches::unrecognized_subcommand(name));
}

Result<ConfigCommand> config_from(const Matches& matches) {
  auto sub = matches.subcommand();
  if (!sub) return std::unexpected(sub.error());
  const auto& [name, m] = *sub;
  if (name == "show") return ConfigShow{};
  if (name != "set") return std::unexpected(Matches::unrecognized_subcommand(name));
  auto setting = m->subcommand();
  if (!setting) return std::unexpected(setting.error());
  const auto& [key, values] = *setting;
  auto value = values->required<std::string>("value");
  if (!value) return std::unexpected(value.error());
  if (key == "server-url") return ConfigSet{SetServerUrl{std::move(*value)}};
  if (key == "pairing-code") return ConfigSet{SetPairingCode{std::move(*value)}};
  return std::unexpected(Matches::unrecognized_subcommand(key));
}

template <class Variant, class Inner>
Result<CliCommand> wrap(Result<Inner> inner) {
  if (!inner) return std::unexpected(inner.error());
  return CliCommand(Variant{std::move(*inner)});
}

}  // namespace

Command build_cli_command() {
  Command root("garvik-tui");
  root.arg(Arg::option("server")
               .value_name("URL")
               .global()
               .help("Backend service URL (overrides config and GARVIK_SERVICE_URL)"));
  root.subcommand(metadata_command())
      .subcommand(Command("parse")
                      .arg(Arg::option("input").short_name('i').repeatable())
                      .arg(Arg::option("inline").default_value(""))
                      .about("Parse Pano IDs from files and inline text"))
      .subcommand(download_command())
      .subcommand(Command("status").about("Show backend service health, version, and capabilities"))
      .subcommand(area_command())
      .subcommand(workers_command())
      .subcommand(config_command())
      .subcommand(Command("history")
                      .arg(Arg::option("limit").kind(ValueKind::u64).default_value(20))
                      .about("Show locally recorded run history"));
  root.subcommand_required().help_when_empty().version(console_version).about(
      "Garvike terminal downloader and backend console");
  return root;
}

std::expected<Cli, UsageError> cli_from_arg_matches(const Matches& matches) {
  auto sub = matches.subcommand();
  if (!sub) return std::unexpected(sub.error());
  const auto& [name, m] = *sub;
  Result<CliCommand> command = std::unexpected(Matches::unrecognized_subcommand(name));
  if (name == "metadata") command = wrap<Metadata>(metadata_from(*m));
  if (name == "parse") command = wrap<Parse>(parse_from(*m));
  if (name == "download") command = wrap<Download>(download_from(*m));
  if (name == "status") command = CliCommand(Status{});
  if (name == "area") command = wrap<Area>(area_from(*m));
  if (name == "workers") command = wrap<Workers>(workers_from(*m));
  if (name == "config") command = wrap<Config>(config_from(*m));
  if (name == "history") {
    History history;
    Reader r(*m);
    r.required("limit", history.limit);
    command = wrap<History>(r.done(history));
  }
  if (!command) return std::unexpected(command.error());
  return Cli{std::nullopt, std::move(*command)};
}

std::expected<Cli, platform::cli::Exit> try_parse_cli(std::span<const std::string> argv) {
  auto matches = platform::cli::try_parse(build_cli_command(), argv);
  if (!matches) return std::unexpected(std::move(matches.error()));
  auto server = matches->remove<std::string>("server");
  auto cli = cli_from_arg_matches(*matches);
  if (!cli) {
    return std::unexpected(
        platform::cli::usage_exit(build_cli_command(), argv.empty() ? "" : std::string_view(argv.front()), cli.error()));
  }
  cli->server = std::move(server);
  return std::move(*cli);
}

Cli parse_cli(int argc, const char* const* argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto cli = try_parse_cli(args);
  if (!cli) platform::cli::exit_with(cli.error());
  return std::move(*cli);
}

}  // namespace garvik::console
