/*
 * Describes the whole command line and turns it into a Cli record. Small functions each build one
 * command, pairing every argument with a pointer to the member that receives its value; groups
 * pair their subcommands with a member named command. cli_definition joins them into a tree under
 * the root, and the three functions at the end each build that tree anew and differ in their input
 * and in how they report failure. Nothing is run here: the records only carry the values to the
 * code that acts on them.
 */
#include "console/cli.h"

#include "core/job_config.h"
#include "platform/cli/record_command.h"

namespace garvik::console {

namespace {

using platform::cli::Arg;
using platform::cli::Command;
using platform::cli::Matches;
using platform::cli::RecordCommand;
using platform::cli::UsageError;

// Builds a command that only leads to subcommands: one has to be chosen, and help is shown when
// nothing follows. The caller still has to add the subcommands. An empty description is not set at
// all, as with "config set".
template <class T>
RecordCommand<T> group(std::string name, std::string about = {}) {
  RecordCommand<T> command(std::move(name));
  command.subcommand_required().help_when_empty();
  if (!about.empty()) command.about(std::move(about));
  return command;
}

// Shared by download and metadata. Commas split the value into several, and hyphen values must be
// allowed because a western or southern coordinate begins with a minus sign.
Arg bbox() { return Arg::option("bbox").value_delimiter(',').allow_hyphen_values(); }

// Only the output is required unconditionally; input and inline text may both be left out as far
// as the parser is concerned.
RecordCommand<Download> download_command() {
  using D = Download;
  RecordCommand<D> command("download");
  // Underscores in the names given here appear as hyphens on the command line, as in
  // --retry-failed. Two arguments depend on the provider: resize defaults to 2048x1024 but to
  // "none" for mapillary, and proxy_port is required for google. Arguments with possible_values
  // accept just the listed words, so a new choice has to be added to the list before it can reach
  // the record.
  command
      .arg(Arg::option("provider").possible_values({"google", "mapillary"}).default_value("google"), &D::provider)
      .arg(Arg::option("mapillary_size").possible_values({"256", "1024", "2048", "original"}).default_value("2048"),
           &D::mapillary_size)
      .arg(Arg::option("mapillary_metadata_dir"), &D::mapillary_metadata_dir)
      .arg(Arg::option("mapillary_metadata_file"), &D::mapillary_metadata_file)
      .arg(Arg::option("mapillary_image_subdir")
               .possible_values({"mapillary", "images/mapillary"})
               .default_value("mapillary"),
           &D::mapillary_image_subdir)
      .arg(Arg::option("source_size_mode").possible_values({"manual", "auto"}).default_value("manual"),
           &D::source_size_mode)
      .arg(bbox(), &D::bbox)
      .arg(Arg::option("input").short_name('i'), &D::input)
      .arg(Arg::option("output").short_name('o').required(), &D::output)
      .arg(Arg::option("inline").default_value(""), &D::inline_text)
      .arg(Arg::option("zoom").default_value(3), &D::zoom)
      .arg(Arg::option("resize").default_value("2048x1024").default_value_if("provider", "mapillary", "none"),
           &D::resize)
      .arg(Arg::option("workers").short_name('w').default_value(16), &D::workers)
      .arg(Arg::flag("auto_workers").help("Adapt worker count to network health instead of a fixed count"),
           &D::auto_workers)
      .arg(Arg::flag("overwrite"), &D::overwrite)
      .arg(Arg::option("metadata_retries").default_value(6), &D::metadata_retries)
      .arg(Arg::option("tile_retries").default_value(4), &D::tile_retries)
      .arg(Arg::option("timeout_secs").default_value(20), &D::timeout_secs)
      .arg(Arg::option("proxy_port")
               .value_name("PORT")
               .required_if("provider", "google")
               .help("Loopback HTTP/mixed proxy port. Connectivity is verified before downloading"),
           &D::proxy_port)
      .arg(Arg::option("jpeg_quality").default_value(95), &D::jpeg_quality)
      .arg(Arg::flag("depth_maps").help("Also save Google depthmap PNGs and their metadata sidecars"), &D::depth_maps)
      .arg(Arg::option("naming_template").default_value(std::string(core::default_naming_template)),
           &D::naming_template)
      .arg(Arg::option("cancel_after_ms").default_value(0), &D::cancel_after_ms)
      .arg(Arg::flag("resume").help("Require a resumable checkpoint for this input/output and continue from it"),
           &D::resume)
      .arg(Arg::flag("retry_failed").help("Retry panoids from the failed list of a previous run in the output dir"),
           &D::retry_failed)
      .arg(Arg::option("categories")
               .value_name("CATS")
               .help("Comma-separated failure categories to retry (only with --retry-failed)"),
           &D::categories)
      .about("Download panoramas by Pano ID");
  return command;
}

// The four actions share one flat record and one set of options, with the action as a positional
// word and not as a subcommand. Only the action and the workspace are required by the parser, so
// the others may be absent whichever action is chosen.
RecordCommand<Metadata> metadata_command() {
  using M = Metadata;
  RecordCommand<M> command("metadata");
  // The defaults are separate from those of download: 8 workers here against 16 there, while both
  // use 6 metadata retries and a timeout of 20 seconds.
  command
      .arg(Arg::positional("action").possible_values({"fetch", "import", "process", "inspect"}).required(), &M::action)
      .arg(Arg::option("workspace").required(), &M::workspace)
      .arg(bbox(), &M::bbox)
      .arg(Arg::option("input"), &M::input)
      .arg(Arg::option("recipe"), &M::recipe)
      .arg(Arg::option("revision").default_value("raw"), &M::revision)
      .arg(Arg::option("page").default_value(1), &M::page)
      .arg(Arg::option("workers").default_value(8), &M::workers)
      .arg(Arg::option("proxy_port"), &M::proxy_port)
      .arg(Arg::option("timeout_secs").default_value(20), &M::timeout_secs)
      .arg(Arg::option("retries").default_value(6), &M::retries)
      .arg(Arg::option("cancel_after_ms").default_value(0), &M::cancel_after_ms)
      .about("获取、导入、处理或查看 Mapillary 元信息。");
  return command;
}

// Neither source is required. Without --inline the text is an empty string and not an absent
// value, whereas input has no default.
RecordCommand<Parse> parse_command() {
  RecordCommand<Parse> command("parse");
  command.arg(Arg::option("input").short_name('i'), &Parse::input)
      .arg(Arg::option("inline").default_value(""), &Parse::inline_text)
      .about("Parse Pano IDs from files and inline text");
  return command;
}

// The single required word of both "config set" commands, declared once so that they stay alike.
Arg config_value() { return Arg::positional("value").required(); }

// Builds three levels from the inside out, giving "config show", "config set server-url VALUE" and
// "config set pairing-code VALUE".
RecordCommand<Config> config_command() {
  auto set = group<ConfigSet>("set");
  // Both setters are bound to the same member, which therefore holds whichever of the two record
  // types was chosen.
  set.subcommand(RecordCommand<SetServerUrl>("server-url").arg(config_value(), &SetServerUrl::value),
                 &ConfigSet::command)
      .subcommand(RecordCommand<SetPairingCode>("pairing-code").arg(config_value(), &SetPairingCode::value),
                  &ConfigSet::command);
  auto config = group<Config>("config", "CLI configuration (server URL, pairing code)");
  // set is moved into its parent, so its own subcommands have to be complete before this line.
  config.subcommand(RecordCommand<ConfigShow>("show"), &Config::command).subcommand(std::move(set), &Config::command);
  return config;
}

// Unlike bbox, this is not split at commas: the whole text goes to parse_bounds, which splits it
// at semicolons first. Hyphen values are needed for text such as "-33.86,151.20;-33.87,151.21",
// which starts with a minus sign.
Arg bounds() { return Arg::option("bounds").value_name("LAT,LNG;...").allow_hyphen_values(); }
Arg bounds_file() { return Arg::option("bounds_file").value_name("FILE"); }
// Reused by the poll, cancel and result commands of area and by the poll and cancel commands of
// worker jobs.
Arg job_id() { return Arg::positional("job_id").required(); }
// One second between polls by default, shared by area jobs and worker jobs. The area poll loop
// takes 0 as no pause.
Arg interval_ms() { return Arg::option("interval_ms").default_value("1000"); }

// No argument is required here, as the rules between them are kept elsewhere: parse_bounds refuses
// a start without bounds or bounds_file, and area_crawl_distance lets distance_m win over density.
RecordCommand<AreaStart> area_start_command() {
  using S = AreaStart;
  RecordCommand<S> start("start");
  // The density words are only shown as a value name; a wrong one is accepted by this definition
  // and refused later by parse_density. Without include_indoor the job request asks for outdoor
  // captures only.
  start.arg(bounds(), &S::bounds)
      .arg(bounds_file(), &S::bounds_file)
      .arg(Arg::option("strategy"), &S::strategy)
      .arg(Arg::option("distance_m").value_name("M"), &S::distance_m)
      .arg(Arg::option("density").value_name("sparse|medium|dense"), &S::density)
      .arg(Arg::option("date_from").value_name("YYYY-MM"), &S::date_from)
      .arg(Arg::option("date_to").value_name("YYYY-MM"), &S::date_to)
      .arg(Arg::option("copyright").value_name("TEXT"), &S::copyright)
      .arg(Arg::option("sample_size").value_name("N"), &S::sample_size)
      .arg(Arg::flag("include_indoor").help("Include indoor captures (default is outdoor only)"), &S::include_indoor)
      .arg(Arg::option("seed_file").value_name("FILE"), &S::seed_file)
      .about("Start a background area metadata job");
  return start;
}

// Each subcommand added here needs its record type among the alternatives of Area::command.
RecordCommand<Area> area_command() {
  // A group with the single child list, so the full form is "area strategy list"; "area strategy"
  // alone does not select anything.
  auto strategy = group<AreaStrategy>("strategy", "List available collection strategies from the backend");
  strategy.subcommand(RecordCommand<AreaStrategyList>("list"), &AreaStrategy::command);
  RecordCommand<AreaTilesPlan> tiles_plan("tiles-plan");
  // Uses the same two bounds arguments as area start, so both commands accept the same polygon
  // forms.
  tiles_plan.arg(bounds(), &AreaTilesPlan::bounds)
      .arg(bounds_file(), &AreaTilesPlan::bounds_file)
      .about("Show the deterministic polygon tiling plan for a bounds polygon");
  RecordCommand<AreaPoll> poll("poll");
  poll.arg(job_id(), &AreaPoll::job_id)
      .arg(interval_ms(), &AreaPoll::interval_ms)
      .about("Poll a job until it reaches a terminal state");
  RecordCommand<AreaCancel> cancel("cancel");
  cancel.arg(job_id(), &AreaCancel::job_id).about("Cancel a running area job");
  RecordCommand<AreaResult> result("result");
  // The output is required because the command's purpose is to write files, and there is no
  // default place for them.
  result.arg(job_id(), &AreaResult::job_id)
      .arg(Arg::option("output").short_name('o').required(), &AreaResult::output)
      .about("Download a finished job's result files into an output directory");

  auto area = group<Area>("area", "Area metadata collection through background backend jobs");
  // The local commands are moved into the group and must not be used after this statement; start
  // comes straight from its own function.
  area.subcommand(std::move(strategy), &Area::command)
      .subcommand(std::move(tiles_plan), &Area::command)
      .subcommand(area_start_command(), &Area::command)
      .subcommand(std::move(poll), &Area::command)
      .subcommand(std::move(cancel), &Area::command)
      .subcommand(std::move(result), &Area::command);
  return area;
}

// Overlaps with download but is declared separately, so a changed default has to be changed in
// both places to stay equal. Here output is optional, and resize has one default that does not
// depend on a provider.
RecordCommand<WorkerJobCreate> worker_job_create_command() {
  using C = WorkerJobCreate;
  RecordCommand<C> create("create");
  // The numeric defaults are given as text, "3" and "95", where download gives the numbers 3 and
  // 95. Input has no default, while inline text, output and name fall back to empty strings.
  create.arg(Arg::option("input").short_name('i'), &C::input)
      .arg(Arg::option("inline").default_value(""), &C::inline_text)
      .arg(Arg::option("output")
               .short_name('o')
               .default_value("")
               .help("Final output directory on the controller. Workers always upload artifacts back"),
           &C::output)
      .arg(Arg::option("zoom").default_value("3"), &C::zoom)
      .arg(Arg::option("resize").default_value("2048x1024"), &C::resize)
      .arg(Arg::option("jpeg_quality").default_value("95"), &C::jpeg_quality)
      .arg(Arg::flag("overwrite"), &C::overwrite)
      .arg(Arg::flag("depth_maps"), &C::depth_maps)
      .arg(Arg::option("naming_template").default_value(std::string(core::default_naming_template)),
           &C::naming_template)
      .arg(Arg::option("name").default_value("").help(
               "Optional task name (max 120 chars) shown in job dashboards and summaries"),
           &C::name);
  return create;
}

// Builds two levels: list, pause and resume act on worker nodes, while the nested job group holds
// list, create, poll and cancel for jobs. The name list thus occurs twice, told apart by its
// parent.
RecordCommand<Workers> workers_command() {
  RecordCommand<WorkerJobList> list("list");
  // Shows 10 jobs unless told otherwise; the history command has its own default of 20.
  list.arg(Arg::option("limit").default_value("10"), &WorkerJobList::limit)
      .about("List the newest distributed jobs from the controller");
  RecordCommand<WorkerJobPoll> poll("poll");
  poll.arg(job_id(), &WorkerJobPoll::job_id)
      .arg(interval_ms(), &WorkerJobPoll::interval_ms)
      .about("Poll a distributed job until terminal");
  RecordCommand<WorkerJobCancel> cancel("cancel");
  cancel.arg(job_id(), &WorkerJobCancel::job_id).about("Cancel a distributed job");
  auto job = group<WorkersJob>("job", "Create a distributed download job for connected workers");
  // The job group is filled before it is moved into workers further down.
  job.subcommand(std::move(list), &WorkersJob::command)
      .subcommand(worker_job_create_command(), &WorkersJob::command)
      .subcommand(std::move(poll), &WorkersJob::command)
      .subcommand(std::move(cancel), &WorkersJob::command);

  RecordCommand<WorkersPause> pause("pause");
  // Pause and resume each take one required node id by position, and each has its own record type,
  // so the type alone tells which action was asked for.
  pause.arg(Arg::positional("node_id").required(), &WorkersPause::node_id).about("Pause a worker node");
  RecordCommand<WorkersResume> resume("resume");
  resume.arg(Arg::positional("node_id").required(), &WorkersResume::node_id).about("Resume a paused worker node");
  auto workers = group<Workers>("workers", "Distributed worker console (list, pause/resume, shared jobs)");
  workers.subcommand(RecordCommand<WorkersList>("list").about("List registered worker nodes"), &Workers::command)
      .subcommand(std::move(pause), &Workers::command)
      .subcommand(std::move(resume), &Workers::command)
      .subcommand(std::move(job), &Workers::command);
  return workers;
}

// The limit is the only argument, so a plain "history" is a complete command with a limit of 20.
RecordCommand<History> history_command() {
  RecordCommand<History> history("history");
  history.arg(Arg::option("limit").default_value(20), &History::limit).about("Show locally recorded run history");
  return history;
}

// The whole definition and the conversion into Cli, from one declaration per argument and subcommand.
RecordCommand<Cli> cli_definition() {
  RecordCommand<Cli> root("garvik-tui");
  // Declared once on the root and marked global, so that the subcommands need no server argument
  // of their own. It has no default here, which leaves it to later code to tell whether a URL was
  // given.
  root.arg(Arg::option("server")
               .value_name("URL")
               .global()
               .help("Backend service URL (overrides config and GARVIK_SERVICE_URL)"),
           &Cli::server);
  // All top-level commands are bound to the one member Cli::command, so a parsed Cli carries a
  // single chosen command. A command that is not added here cannot be reached, even if its builder
  // exists.
  root.subcommand(metadata_command(), &Cli::command)
      .subcommand(parse_command(), &Cli::command)
      .subcommand(download_command(), &Cli::command)
      .subcommand(RecordCommand<Status>("status").about("Show backend service health, version, and capabilities"),
                  &Cli::command)
      .subcommand(area_command(), &Cli::command)
      .subcommand(workers_command(), &Cli::command)
      .subcommand(config_command(), &Cli::command)
      .subcommand(history_command(), &Cli::command);
  // The root follows the same rule as the groups: a subcommand is required, and help is shown when
  // nothing is given.
  root.subcommand_required().help_when_empty().version(console_version).about(
      "Garvike terminal downloader and backend console");
  return root;
}

}  // namespace

// For arguments that have already been matched: it only converts them into the record, and a
// failure is a UsageError.
std::expected<Cli, UsageError> cli_from_arg_matches(const Matches& matches) { return cli_definition().read(matches); }

// Returns the exit as a value instead of ending the process, so the caller decides what to do with
// it.
std::expected<Cli, platform::cli::Exit> try_parse_cli(std::span<const std::string> argv) {
  return cli_definition().parse(argv);
}

// Meant for a main function: it returns only with a usable Cli, since any other outcome ends the
// process.
Cli parse_cli(int argc, const char* const* argv) { return cli_definition().parse_or_exit(argc, argv); }

}  // namespace garvik::console
