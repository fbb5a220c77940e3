/*
 * Pins down the command line by parsing argument lists and comparing the resulting records, or the
 * Exit of those that fail. Most checks go through parse, which supplies the program path, and
 * command_of, which also unwraps the expected top-level command. The tests move from defaults to
 * typed values, the global option, and failures with their status and output stream. The last one
 * skips the parser and hands cli_from_arg_matches hand-built matches, to reach errors that the
 * parser would otherwise report first.
 */
#include "console/cli.h"

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace garvik::console {
namespace {

using ::testing::HasSubstr;

// Takes the arguments by value because it puts the program path in front; try_parse_cli expects
// that path first and would otherwise not see the first word as an argument. The span passed on
// views this local vector, which is fine since the returned record owns its texts.
std::expected<Cli, platform::cli::Exit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/opt/garvik/garvik-tui");
  return try_parse_cli(args);
}

// Callers name T, as it can't be deduced from the arguments. Failures are recorded with
// EXPECT_TRUE and ADD_FAILURE because the ASSERT_ macros return without a value and so don't
// compile in a function that returns T. The test then goes on with an empty T.
template <class T>
T command_of(const std::vector<std::string>& args) {
  auto cli = parse(args);
  // The conditional reads error() only on failure; calling it on an std::expected that holds a
  // value is undefined.
  EXPECT_TRUE(cli) << testing::PrintToString(args) << (cli ? "" : cli.error().text);
  if (!cli || !std::holds_alternative<T>(cli->command)) {
    ADD_FAILURE() << "other command for " << testing::PrintToString(args);
    return T{};
  }
  return std::get<T>(cli->command);
}

// Only fields whose parsed default differs from the struct's initialiser are assigned.
// Whole-record equality covers the rest, such as 16 workers and JPEG quality 95, so a default that
// drifts apart between parser and struct fails here.
TEST(ConsoleCli, DefaultsOfEverySubcommand) {
  Download download;
  download.provider = "google";
  download.mapillary_size = "2048";
  download.mapillary_image_subdir = "mapillary";
  download.source_size_mode = "manual";
  download.output = "out";
  download.resize = "2048x1024";
  download.naming_template = "{lat},{lon}_{year}-{month}_{panoid}_d{heading}_z{zoom}.jpg";
  EXPECT_EQ(command_of<Download>({"download", "-o", "out"}), download);

  Metadata metadata;
  metadata.action = "fetch";
  metadata.workspace = "ws";
  metadata.revision = "raw";
  EXPECT_EQ(command_of<Metadata>({"metadata", "fetch", "--workspace", "ws"}), metadata);
  // The positional action may also follow the option.
  EXPECT_EQ(command_of<Metadata>({"metadata", "--workspace", "ws", "fetch"}), metadata);

  EXPECT_EQ(command_of<Parse>({"parse"}), Parse{});
  EXPECT_EQ(command_of<History>({"history"}).limit, 20u);
  EXPECT_EQ(command_of<History>({"history", "--limit", "0"}).limit, 0u);
  EXPECT_EQ(command_of<Area>({"area", "start"}), Area{AreaStart{}});
  EXPECT_EQ(command_of<Area>({"area", "strategy", "list"}), Area{AreaStrategy{}});
  // The outer parentheses are needed: the preprocessor splits macro arguments at commas inside
  // braces, so {"j1", 1000} would otherwise become two arguments. Expected values without such a
  // comma do without them.
  EXPECT_EQ(command_of<Area>({"area", "poll", "j1"}), (Area{AreaPoll{"j1", 1000}}));
  EXPECT_EQ(command_of<Area>({"area", "result", "j1", "--output", "o"}), (Area{AreaResult{"j1", "o"}}));
  EXPECT_EQ(command_of<Workers>({"workers", "job", "list"}), Workers{WorkersJob{WorkerJobList{10}}});
  EXPECT_EQ(command_of<Workers>({"workers", "job", "poll", "j"}), (Workers{WorkersJob{WorkerJobPoll{"j", 1000}}}));
  EXPECT_EQ(command_of<Workers>({"workers", "pause", "n1"}), Workers{WorkersPause{"n1"}});
  EXPECT_EQ(command_of<Workers>({"workers", "list"}), Workers{WorkersList{}});

  // Output and name stay empty on purpose, since this command demands neither.
  WorkerJobCreate create;
  create.resize = "2048x1024";
  create.naming_template = download.naming_template;
  EXPECT_EQ(command_of<Workers>({"workers", "job", "create"}), Workers{WorkersJob{create}});

  EXPECT_EQ(command_of<Config>({"config", "show"}), Config{ConfigShow{}});
  EXPECT_EQ(command_of<Config>({"config", "set", "server-url", " http://x "}),
            Config{ConfigSet{SetServerUrl{" http://x "}}});
  // A lone "-" counts as a value and not as an option, and is stored literally. Reading the code
  // from standard input happens only when the command runs.
  EXPECT_EQ(command_of<Config>({"config", "set", "pairing-code", "-"}), Config{ConfigSet{SetPairingCode{"-"}}});
}

TEST(ConsoleCli, ValuesAsTyped) {
  // Several edges in one call: a --bbox value that starts with a hyphen, short and long forms of
  // --input mixed, a leading plus sign on a number, and both ends of the 8-bit range.
  auto d = command_of<Download>({"download", "-o", "o", "--provider", "mapillary", "--bbox",
                                 "-122.52,37.70,-122.35,37.83", "-i", "a.txt", "-i", "b.txt", "--input", "c.txt", "-w",
                                 "+8", "--zoom", "255", "--jpeg-quality", "0", "--categories", "a, b", "--proxy-port",
                                 "0"});
  // No --resize was typed, so this is the mapillary default.
  EXPECT_EQ(d.resize, "none");
  EXPECT_EQ(d.bbox, (std::vector<double>{-122.52, 37.70, -122.35, 37.83}));
  // -i and --input feed the same list, in the order typed.
  EXPECT_EQ(d.input, (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  EXPECT_EQ(d.workers, 8u);
  EXPECT_EQ(d.zoom, 255);
  EXPECT_EQ(d.jpeg_quality, 0);
  EXPECT_EQ(d.categories, "a, b");
  // Compares against a set optional, so an empty proxy_port would fail here as well.
  EXPECT_EQ(d.proxy_port, 0);

  EXPECT_EQ(command_of<Download>({"download", "-o", "o", "--provider", "google", "--proxy-port", "7890"}).proxy_port,
            7890);
  EXPECT_EQ(command_of<Download>({"download", "-o", "o", "--provider", "mapillary", "--resize", "1024x512"}).resize,
            "1024x512");
  EXPECT_EQ(command_of<Download>({"download", "-o", "o", "--bbox", "1,2", "--bbox", "3,4"}).bbox,
            (std::vector<double>{1, 2, 3, 4}));

  // --bounds takes a value with a leading hyphen too, and keeps both pairs as one unsplit text.
  auto start = std::get<AreaStart>(
      command_of<Area>({"area", "start", "--bounds", "-33.86,151.20;-33.87,151.21", "--distance-m", "1e3",
                        "--sample-size", "+5", "--density", "huge"})
          .command);
  EXPECT_EQ(start.bounds, "-33.86,151.20;-33.87,151.21");
  EXPECT_EQ(start.distance_m, 1000.0);
  EXPECT_EQ(start.sample_size, 5u);
  EXPECT_EQ(start.density, "huge");
  // NaN is unequal even to itself, so only std::isnan can check it; EXPECT_EQ would fail.
  auto odd = std::get<AreaStart>(command_of<Area>({"area", "start", "--distance-m", "NaN"}).command);
  EXPECT_TRUE(std::isnan(*odd.distance_m));
  EXPECT_TRUE(std::isinf(*std::get<AreaStart>(command_of<Area>({"area", "start", "--distance-m=-Infinity"}).command)
                              .distance_m));

  // Two std::get calls, one for each level: Workers to WorkersJob, then WorkersJob to
  // WorkerJobCreate. The inner temporaries last until the end of this statement, and `create` is
  // an object of its own, so it can be used afterwards.
  auto create = std::get<WorkerJobCreate>(
      std::get<WorkersJob>(command_of<Workers>({"workers", "job", "create", "-i", "a.txt", "--input", "b.txt",
                                                "--resize", "none", "--zoom", "0", "--name", std::string(130, 'n')})
                               .command)
          .command);
  EXPECT_EQ(create.input, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(create.resize, "none");
  EXPECT_EQ(create.name.size(), 130u);
}

// The same option is tried before the subcommand, after it, and after a positional argument three
// levels down.
TEST(ConsoleCli, GlobalServerInEveryPosition) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--server", "http://h", "status"},
                                                                 {"status", "--server", "http://h"},
                                                                 {"workers", "job", "cancel", "j", "--server", "http://h"}}) {
    auto cli = parse(args);
    // ASSERT_TRUE leaves the test here on failure, so the line below never dereferences a failed
    // result.
    ASSERT_TRUE(cli) << cli.error().text;
    EXPECT_EQ(cli->server, "http://h");
  }
  EXPECT_EQ(parse({"status"})->server, std::nullopt);
}

TEST(ConsoleCli, HelpVersionAndUsageErrors) {
  // `contains` is a fragment of the output, so the help text around it can change without breaking
  // a row.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string contains;
  };
  // An empty command line shows the help but exits with 2, while a lone --server is told that a
  // subcommand is missing. Numeric rows sit one past their type: 256 for 8 bits, 65536 for 16 and
  // 18446744073709551616, which is 2^64, for 64. "Google" and "Fetch" show that choices are
  // case-sensitive. `-o -x` and `--bounds-file -33.86,151.20` fail because, unlike --bbox and
  // --bounds, these options refuse a value with a leading hyphen.
  const Case cases[] = {
      {{}, 2, "Garvike terminal downloader and backend console"},
      {{"--server", "http://h"}, 2, "requires a subcommand"},
      {{"--version"}, 0, "garvik-tui 0.4.2\n"},
      {{"status", "-V"}, 2, "unexpected argument '-V'"},
      {{"status", "extra"}, 2, "unexpected argument 'extra'"},
      {{"help", "download"}, 0, "Download panoramas by Pano ID"},
      {{"config"}, 2, "Usage: garvik-tui config"},
      {{"config", "set"}, 2, "Usage: garvik-tui config set"},
      {{"area"}, 2, "Usage: garvik-tui area"},
      {{"area", "strategy"}, 2, "Usage: garvik-tui area strategy"},
      {{"workers"}, 2, "Usage: garvik-tui workers"},
      {{"workers", "job"}, 2, "Usage: garvik-tui workers job"},
      {{"fetch"}, 2, "unrecognized subcommand 'fetch'"},
      {{"download"}, 2, "--output <OUTPUT>"},
      {{"download", "-o", "x", "--provider", "google"}, 2, "--proxy-port <PORT>"},
      {{"download", "-o", "x", "--provider", "Google", "--proxy-port", "1"}, 2, "possible values: google, mapillary"},
      {{"download", "-o", "x", "--mapillary-size", "512"}, 2, "possible values: 256, 1024, 2048, original"},
      {{"download", "-o", "x", "--zoom", "256"}, 2, "--zoom <ZOOM>"},
      {{"download", "-o", "x", "--proxy-port", "65536"}, 2, "--proxy-port <PORT>"},
      {{"download", "-o", "x", "-w", "1.5"}, 2, "--workers <WORKERS>"},
      {{"download", "-o", "x", "--bbox", "1,x"}, 2, "--bbox <BBOX>"},
      {{"download", "-o", "x", "--overwrite=yes"}, 2, "--overwrite"},
      {{"download", "-o", "x", "-o", "y"}, 2, "--output <OUTPUT>"},
      {{"download", "-o", "-x"}, 2, "--output <OUTPUT>"},
      {{"metadata", "--workspace", "ws"}, 2, "<ACTION>"},
      {{"metadata", "Fetch", "--workspace", "ws"}, 2, "possible values: fetch, import, process, inspect"},
      {{"metadata", "inspect"}, 2, "--workspace <WORKSPACE>"},
      {{"metadata", "fetch", "--workspace", "ws", "--page", "-1"}, 2, "--page <PAGE>"},
      {{"history", "--limit", "2.5"}, 2, "--limit <LIMIT>"},
      {{"config", "set", "server-url"}, 2, "<VALUE>"},
      {{"config", "set", "server-url", "a", "b"}, 2, "unexpected argument 'b'"},
      {{"area", "start", "--bounds-file", "-33.86,151.20"}, 2, "--bounds-file <FILE>"},
      {{"area", "start", "--sample-size", "18446744073709551616"}, 2, "--sample-size <N>"},
      {{"area", "start", "--distance-m", "far"}, 2, "--distance-m <M>"},
      {{"area", "result", "j"}, 2, "--output <OUTPUT>"},
      {{"area", "cancel"}, 2, "<JOB_ID>"},
      {{"workers", "pause"}, 2, "<NODE_ID>"},
      {{"workers", "list", "extra"}, 2, "unexpected argument 'extra'"},
      {{"workers", "job", "create", "--zoom", "256"}, 2, "--zoom <ZOOM>"},
  };
  for (const auto& c : cases) {
    auto cli = parse(c.args);
    // Has to stop the test: the checks below call error(), which is valid only on a failed parse.
    ASSERT_FALSE(cli) << testing::PrintToString(c.args);
    EXPECT_EQ(cli.error().status, c.status) << testing::PrintToString(c.args);
    // Ties the stream to the status: requested help and version go to standard output with 0,
    // everything else to standard error.
    EXPECT_EQ(cli.error().to_stderr, c.status != 0) << testing::PrintToString(c.args);
    EXPECT_THAT(cli.error().text, HasSubstr(c.contains)) << testing::PrintToString(c.args);
  }
}

// The matches are built by hand, so neither the definition's checks nor its defaults have been
// applied. The conversion therefore has to report these states itself.
TEST(ConsoleCli, ConversionRejectsWhatTheDefinitionDoesNotKnow) {
  platform::cli::Matches matches;
  matches.set_subcommand("fetch");
  EXPECT_EQ(cli_from_arg_matches(matches).error().message, "the subcommand 'fetch' wasn't recognized");
  // Through the parser, provider would have its default "google". Here it is absent, and the
  // conversion reports it as missing instead of supplying a value.
  platform::cli::Matches download;
  download.set_subcommand("download");
  EXPECT_EQ(cli_from_arg_matches(download).error().message,
            "the following required argument was not provided: provider");
  EXPECT_EQ(cli_from_arg_matches(platform::cli::Matches{}).error().message,
            "a subcommand is required but one was not provided");
}

}  // namespace
}  // namespace garvik::console
