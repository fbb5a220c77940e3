/*
 * Models the command line as plain structs nested through std::variant, so the active alternative
 * is itself the chosen subcommand and no separate tag can disagree with it. Arguments enter
 * through try_parse_cli or parse_cli and come out as one Cli; cli_from_arg_matches is the
 * conversion from parsed matches to that record. Groups with subcommands of their own wrap a
 * further variant, so a leaf is reached one level at a time: Cli, Config, ConfigSet,
 * SetPairingCode. Field values stay close to what was typed, and cleaning them up is left to the
 * code that runs the command.
 */
#pragma once
// garvik-tui's command line: its definition, the record it is parsed into, and the conversion between the two.
// The record owns all its texts and lists; it is built once per run and handed by value to the dispatcher.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/cli/command.h"
#include "platform/cli/matches.h"
#include "platform/cli/parser.h"

namespace garvik::console {

// The parser test expects `--version` to print exactly "garvik-tui 0.4.2" and a newline, so a new
// number has to be changed there too.
inline constexpr const char* console_version = "0.4.2";

// Initialisers here cover the numbers and switches only. Texts such as provider, resize and
// naming_template start empty and receive their defaults during parsing, so Download{} is not what
// a bare `download -o out` yields.
struct Download {
  std::string provider;
  std::string mapillary_size;
  std::optional<std::string> mapillary_metadata_dir;
  std::optional<std::string> mapillary_metadata_file;
  std::string mapillary_image_subdir;
  std::string source_size_mode;
  // Comma-separated values and repeated options end up in one flat list: "1,2" followed by "3,4"
  // gives {1, 2, 3, 4}. It is empty when --bbox is absent, and the type itself does not fix the
  // length.
  std::vector<double> bbox;
  std::vector<std::string> input;
  std::string output;
  std::string inline_text;  // --inline
  // The type sets the accepted range: 255 parses, 256 is a usage error.
  std::uint8_t zoom = 3;
  // The default follows the provider: "2048x1024" for google, "none" for mapillary. A typed value
  // wins over both.
  std::string resize;
  std::uint64_t workers = 16;
  bool auto_workers = false;
  bool overwrite = false;
  std::uint32_t metadata_retries = 6;
  std::uint32_t tile_retries = 4;
  std::uint64_t timeout_secs = 20;
  // Required when `--provider google` is typed, yet left empty when google is merely the default.
  // A typed 0 is a set value, distinct from std::nullopt.
  std::optional<std::uint16_t> proxy_port;
  std::uint8_t jpeg_quality = 95;
  bool depth_maps = false;
  std::string naming_template;
  std::uint64_t cancel_after_ms = 0;
  bool resume = false;
  bool retry_failed = false;
  // Stays one text: "a, b" is neither split nor trimmed, unlike bbox.
  std::optional<std::string> categories;
  friend bool operator==(const Download&, const Download&) = default;
};

// One struct serves all four actions (fetch, import, process, inspect), with `action` telling them
// apart as text. Parsing has already limited it to those lower-case words.
struct Metadata {
  std::string action;
  std::string workspace;
  std::vector<double> bbox;
  std::vector<std::string> input;
  std::optional<std::string> recipe;
  std::string revision;
  std::uint64_t page = 1;
  std::uint64_t workers = 8;
  std::optional<std::uint16_t> proxy_port;
  std::uint64_t timeout_secs = 20;
  std::uint32_t retries = 6;
  std::uint64_t cancel_after_ms = 0;
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

struct Parse {
  std::vector<std::string> input;
  std::string inline_text;  // --inline
  friend bool operator==(const Parse&, const Parse&) = default;
};

// Even an empty command declares its equality, because comparing a std::variant requires == of
// each alternative.
struct Status {
  friend bool operator==(const Status&, const Status&) = default;
};

struct AreaStrategyList {
  friend bool operator==(const AreaStrategyList&, const AreaStrategyList&) = default;
};
// Holds its single subcommand directly. A second one would need a variant here, as in Area and
// Workers.
struct AreaStrategy {
  AreaStrategyList command;
  friend bool operator==(const AreaStrategy&, const AreaStrategy&) = default;
};
struct AreaTilesPlan {
  std::optional<std::string> bounds;
  std::optional<std::string> bounds_file;
  friend bool operator==(const AreaTilesPlan&, const AreaTilesPlan&) = default;
};
// Options left out stay std::nullopt instead of taking a default, so the code running the command
// can tell "not given" from any typed value. The texts are not checked against a list: a density
// of "huge" parses.
struct AreaStart {
  std::optional<std::string> bounds;
  std::optional<std::string> bounds_file;
  std::optional<std::string> strategy;
  // Parsed as a general floating-point number, so "1e3" gives 1000, and "NaN" and "-Infinity" get
  // through as well. Code using it can't assume a finite or positive distance.
  std::optional<double> distance_m;
  std::optional<std::string> density;
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
  std::optional<std::string> copyright;
  std::optional<std::uint64_t> sample_size;
  bool include_indoor = false;
  std::optional<std::string> seed_file;
  friend bool operator==(const AreaStart&, const AreaStart&) = default;
};
struct AreaPoll {
  std::string job_id;
  std::uint64_t interval_ms = 1000;
  friend bool operator==(const AreaPoll&, const AreaPoll&) = default;
};
struct AreaCancel {
  std::string job_id;
  friend bool operator==(const AreaCancel&, const AreaCancel&) = default;
};
struct AreaResult {
  std::string job_id;
  std::string output;
  friend bool operator==(const AreaResult&, const AreaResult&) = default;
};
using AreaCommand = std::variant<AreaStrategy, AreaTilesPlan, AreaStart, AreaPoll, AreaCancel, AreaResult>;
struct Area {
  AreaCommand command;
  friend bool operator==(const Area&, const Area&) = default;
};

struct WorkersList {
  friend bool operator==(const WorkersList&, const WorkersList&) = default;
};
struct WorkersPause {
  std::string node_id;
  friend bool operator==(const WorkersPause&, const WorkersPause&) = default;
};
struct WorkersResume {
  std::string node_id;
  friend bool operator==(const WorkersResume&, const WorkersResume&) = default;
};
struct WorkerJobList {
  std::uint64_t limit = 10;
  friend bool operator==(const WorkerJobList&, const WorkerJobList&) = default;
};
// Shares many options with Download, but output is not required: a bare `workers job create`
// parses and leaves it empty. The name has no length limit at this stage; 130 characters pass.
struct WorkerJobCreate {
  std::vector<std::string> input;
  std::string inline_text;  // --inline
  std::string output;
  std::uint8_t zoom = 3;
  std::string resize;
  std::uint8_t jpeg_quality = 95;
  bool overwrite = false;
  bool depth_maps = false;
  std::string naming_template;
  std::string name;
  friend bool operator==(const WorkerJobCreate&, const WorkerJobCreate&) = default;
};
struct WorkerJobPoll {
  std::string job_id;
  std::uint64_t interval_ms = 1000;
  friend bool operator==(const WorkerJobPoll&, const WorkerJobPoll&) = default;
};
struct WorkerJobCancel {
  std::string job_id;
  friend bool operator==(const WorkerJobCancel&, const WorkerJobCancel&) = default;
};
using WorkerJobCommand = std::variant<WorkerJobList, WorkerJobCreate, WorkerJobPoll, WorkerJobCancel>;
struct WorkersJob {
  WorkerJobCommand command;
  friend bool operator==(const WorkersJob&, const WorkersJob&) = default;
};
using WorkersCommand = std::variant<WorkersList, WorkersPause, WorkersResume, WorkersJob>;
struct Workers {
  WorkersCommand command;
  friend bool operator==(const Workers&, const Workers&) = default;
};

struct ConfigShow {
  friend bool operator==(const ConfigShow&, const ConfigShow&) = default;
};
// Keeps the text as typed, surrounding spaces included. run_config_command normalises it before
// storing.
struct SetServerUrl {
  std::string value;
  friend bool operator==(const SetServerUrl&, const SetServerUrl&) = default;
};
struct SetPairingCode {
  std::string value;  // "-" means: read the code from standard input
  friend bool operator==(const SetPairingCode&, const SetPairingCode&) = default;
};
using ConfigSetCommand = std::variant<SetServerUrl, SetPairingCode>;
struct ConfigSet {
  ConfigSetCommand command;
  friend bool operator==(const ConfigSet&, const ConfigSet&) = default;
};
using ConfigCommand = std::variant<ConfigShow, ConfigSet>;
struct Config {
  ConfigCommand command;
  friend bool operator==(const Config&, const Config&) = default;
};

// A limit of 0 is valid and makes the history command report that there is no history.
struct History {
  std::uint64_t limit = 20;
  friend bool operator==(const History&, const History&) = default;
};

using CliCommand = std::variant<Metadata, Parse, Download, Status, Area, Workers, Config, History>;

// The server sits beside the command because --server is global and may stand before or after the
// subcommand. std::nullopt means it was not given, which lets resolve_service_url fall back to the
// stored config and the environment.
struct Cli {
  std::optional<std::string> server;
  CliCommand command;
  friend bool operator==(const Cli&, const Cli&) = default;
};

// The record from the root matches. Each argument's id and type come from its one declaration in cli.cpp.
std::expected<Cli, platform::cli::UsageError> cli_from_arg_matches(const platform::cli::Matches& matches);

// Parses `argv` (program path first). Help, version and usage errors come back as the parser's Exit.
std::expected<Cli, platform::cli::Exit> try_parse_cli(std::span<const std::string> argv);

// try_parse_cli for the process: prints help, version or the usage error and ends the process on them.
Cli parse_cli(int argc, const char* const* argv);

}  // namespace garvik::console
