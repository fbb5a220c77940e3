/*
 * Tests the way from an argument list to Matches or an Exit, using one command tree that tool()
 * builds anew for each parse. parse() puts a program path in front of the arguments, and sub()
 * steps from a command's matches into those of the chosen subcommand. The environment test sets
 * its variable and clears it again, because other cases count on it being absent. The last tests
 * cover errors raised after parsing and reading a value as the wrong type.
 */
#include "platform/cli/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

namespace garvik::platform::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A small program with the features the real ones use: a global option, nested subcommands, typed values,
// defaults, a conditional default and requirement, a hidden alias and an environment fallback.
Command tool() {
  Command run("run");
  // pairing_code is the only argument run needs unconditionally, so most cases pass it. Ids have
  // underscores where the typed names have hyphens, as in temp_dir and --temp-dir.
  run.about("Run things")
      .arg(Arg::option("name").default_value("Worker"))
      .arg(Arg::option("workers").short_name('w').kind(ValueKind::u32).default_value(8))
      .arg(Arg::flag("real"))
      .arg(Arg::option("proxy_port").value_name("PORT").kind(ValueKind::u16).required_if("real"))
      .arg(Arg::option("temp_dir").hidden_alias("output").default_value(""))
      .arg(Arg::option("pairing_code").env("CLI_TEST_PAIRING_CODE").required())
      .arg(Arg::option("provider").possible_values({"google", "mapillary"}).default_value("google"))
      .arg(Arg::option("resize").default_value("2048x1024").default_value_if("provider", "mapillary", "none"))
      .arg(Arg::option("key").required_if("provider", "google"))
      .arg(Arg::option("bbox").kind(ValueKind::f64).repeatable().value_delimiter(',').allow_hyphen_values())
      .arg(Arg::option("input").short_name('i').repeatable());
  Command show("show");
  Command set("set");
  // The subcommand and its positional share a name, so a full line reads "config set value v".
  set.subcommand(Command("value").arg(Arg::positional("value").required()))
      .subcommand_required()
      .help_when_empty();
  Command config("config");
  // With both settings, "config" alone shows help, while "config --server u" reports the missing
  // subcommand.
  config.subcommand(show).subcommand(set).subcommand_required().help_when_empty().about("Settings");
  Command root("tool");
  // Only the root has a version, which lets "status --version" serve as an unknown argument.
  root.about("A tool")
      .version("1.2.3")
      .arg(Arg::option("server").value_name("URL").global().help("Server URL"))
      .subcommand(run)
      .subcommand(Command("status").about("Status"))
      .subcommand(config)
      .subcommand_required()
      .help_when_empty();
  return root;
}

std::expected<Matches, Exit> parse(std::vector<std::string> args) {
  // A full path, so the cases that expect "Usage: tool" also check that the directory is cut off.
  args.insert(args.begin(), "/usr/bin/tool");
  return try_parse(tool(), args);
}

// Neither dereference is checked, so the matches must have a chosen subcommand.
const Matches& sub(const Matches& matches) { return *matches.subcommand()->second; }

TEST(CliParser, TypedValuesDefaultsAndRepeats) {
  // Covers a plus sign before a number, a value that starts with a hyphen, short and long forms
  // filling one list, and the hidden alias --output filling temp_dir.
  auto m = parse({"run", "--pairing-code", "c", "-w", "+4", "--bbox", "-1.5,2", "--bbox=3e2", "-i", "a", "--input",
                  "b", "--output", "tmp"});
  ASSERT_TRUE(m) << m.error().text;
  const Matches& run = sub(*m);
  EXPECT_EQ(run.get<std::uint32_t>("workers"), 4u);
  EXPECT_EQ(run.get_many<double>("bbox"), (std::vector<double>{-1.5, 2, 300}));
  EXPECT_EQ(run.get_many<std::string>("input"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(run.get<std::string>("temp_dir"), "tmp");
  EXPECT_EQ(run.get<std::string>("name"), "Worker");
  // An untyped flag reads as false, while an option without a default, such as proxy_port below,
  // stays absent.
  EXPECT_EQ(run.get<bool>("real"), false);
  EXPECT_EQ(run.get<std::string>("resize"), "2048x1024");
  EXPECT_FALSE(run.contains("proxy_port"));
  // given is true only for what was typed, though get returns a default just as well.
  EXPECT_TRUE(run.given("workers"));
  EXPECT_FALSE(run.given("name"));
}

TEST(CliParser, ConditionalDefaultAndRequirementFollowWhatWasTyped) {
  // Typing mapillary switches the default of resize to "none" and, not being google, leaves key
  // optional.
  auto mapillary = parse({"run", "--pairing-code", "c", "--provider", "mapillary"});
  ASSERT_TRUE(mapillary);
  EXPECT_EQ(sub(*mapillary).get<std::string>("resize"), "none");
  // A typed value wins over the conditional default.
  auto resized = parse({"run", "--pairing-code", "c", "--provider", "mapillary", "--resize", "1x1"});
  EXPECT_EQ(sub(*resized).get<std::string>("resize"), "1x1");

  // google is also the default, but only typing it makes key required; the first test passes
  // without a key for that reason.
  auto google = parse({"run", "--pairing-code", "c", "--provider", "google"});
  ASSERT_FALSE(google);
  EXPECT_EQ(google.error().status, 2);
  EXPECT_THAT(google.error().text, HasSubstr("--key <KEY>"));

  auto real = parse({"run", "--pairing-code", "c", "--real"});
  ASSERT_FALSE(real);
  EXPECT_THAT(real.error().text, HasSubstr("--proxy-port <PORT>"));
  // Port 0 is within the range of a u16 and counts as given.
  EXPECT_TRUE(parse({"run", "--pairing-code", "c", "--real", "--proxy-port", "0"}));
}

TEST(CliParser, GlobalOptionLandsAtTheRootFromAnyPosition) {
  // The option stands before the subcommand, after it, and between a nested subcommand and its
  // positional. The value is read from the root's matches each time.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--server", "u", "status"}, {"status", "--server", "u"}, {"config", "set", "value", "--server=u", "v"}}) {
    auto m = parse(args);
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(m->get<std::string>("server"), "u");
  }
  // The two are typed at different levels but share the root's entry, so the second is a repeat.
  auto twice = parse({"--server", "a", "status", "--server", "b"});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().status, 2);
}

TEST(CliParser, EnvironmentFillsAnAbsentOption) {
  ::setenv("CLI_TEST_PAIRING_CODE", "from-env", 1);
  // Both parses run and the variable is cleared before the first ASSERT, which would leave the
  // test on failure and keep the variable set for later ones.
  auto from_env = parse({"run"});
  auto typed = parse({"run", "--pairing-code", "typed"});
  ::unsetenv("CLI_TEST_PAIRING_CODE");
  ASSERT_TRUE(from_env);
  EXPECT_EQ(sub(*from_env).get<std::string>("pairing_code"), "from-env");
  // The value is there but was not typed.
  EXPECT_FALSE(sub(*from_env).given("pairing_code"));
  EXPECT_EQ(sub(*typed).get<std::string>("pairing_code"), "typed");
  EXPECT_FALSE(parse({"run"}));
}

TEST(CliParser, HelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool to_stderr;
    std::string contains;
  };
  // A command with nothing after it gives its help as an error with status 2, and help that was
  // asked for gives status 0. The same command with only an option after it reports the missing
  // subcommand instead.
  const Case cases[] = {
      {{}, 2, true, "Usage: tool [OPTIONS] <COMMAND>"},
      {{"--help"}, 0, false, "A tool"},
      {{"-V"}, 0, false, "tool 1.2.3\n"},
      {{"--version"}, 0, false, "tool 1.2.3\n"},
      {{"config"}, 2, true, "Usage: tool config [OPTIONS] <COMMAND>"},
      {{"config", "set"}, 2, true, "Usage: tool config set [OPTIONS] <COMMAND>"},
      {{"help", "config", "set"}, 0, false, "Usage: tool config set"},
      {{"config", "help", "set"}, 0, false, "Usage: tool config set"},
      {{"run", "-h"}, 0, false, "--temp-dir <TEMP_DIR>"},
      {{"--server", "u"}, 2, true, "requires a subcommand"},
      {{"config", "--server", "u"}, 2, true, "requires a subcommand"},
      {{"status", "--version"}, 2, true, "unexpected argument '--version'"},
  };
  for (const auto& c : cases) {
    auto m = parse(c.args);
    // Help and version yield no matches either, so each case must come back as an Exit.
    ASSERT_FALSE(m) << testing::PrintToString(c.args);
    EXPECT_EQ(m.error().status, c.status) << testing::PrintToString(c.args);
    EXPECT_EQ(m.error().to_stderr, c.to_stderr) << testing::PrintToString(c.args);
    EXPECT_THAT(m.error().text, HasSubstr(c.contains)) << testing::PrintToString(c.args);
  }
  auto help = parse({"run", "--help"});
  // The alias works when typed but is not listed, while the root's global option shows up in the
  // subcommand's help.
  EXPECT_THAT(help.error().text, Not(HasSubstr("--output")));
  EXPECT_THAT(help.error().text, HasSubstr("[possible values: google, mapillary]"));
  EXPECT_THAT(help.error().text, HasSubstr("--server <URL>"));
}

TEST(CliParser, UsageErrors) {
  // 4294967296 and 65536 are one past the largest u32 and u16. In "1,x" the first piece converts,
  // so the message names only x. "run --pairing-code" fails at the option for want of a value,
  // while "run" alone fails in the final check, which also names the variable.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"fetch"}, "unrecognized subcommand 'fetch'"},
      {{"help", "fetch"}, "unrecognized subcommand 'fetch'"},
      {{"run", "--pairing-code", "c", "--nope"}, "unexpected argument '--nope'"},
      {{"run", "--pairing-code", "c", "-x"}, "unexpected argument '-x'"},
      {{"run", "--pairing-code", "c", "extra"}, "unexpected argument 'extra'"},
      {{"run", "--pairing-code", "c", "--provider", "Google"}, "[possible values: google, mapillary]"},
      {{"run", "--pairing-code", "c", "-w", "1.5"}, "invalid value '1.5' for '--workers <WORKERS>'"},
      {{"run", "--pairing-code", "c", "-w", "4294967296"}, "too large"},
      {{"run", "--pairing-code", "c", "--proxy-port", "65536"}, "--proxy-port <PORT>"},
      {{"run", "--pairing-code", "c", "--bbox", "1,x"}, "invalid value 'x'"},
      {{"run", "--pairing-code", "c", "--real=true"}, "unexpected value 'true' for '--real'"},
      {{"run", "--pairing-code", "c", "--real", "--real"}, "cannot be used more than once"},
      {{"run", "--pairing-code", "c", "--name", "a", "--name", "b"}, "cannot be used more than once"},
      {{"run", "--pairing-code", "c", "--name", "-x"}, "a value is required for '--name <NAME>'"},
      {{"run", "--pairing-code"}, "a value is required for '--pairing-code <PAIRING_CODE>'"},
      {{"run"}, "--pairing-code <PAIRING_CODE> (or set CLI_TEST_PAIRING_CODE)"},
      {{"config", "set", "value"}, "<VALUE>"},
      {{"config", "set", "value", "a", "b"}, "unexpected argument 'b'"},
  };
  for (const auto& [args, text] : cases) {
    auto m = parse(args);
    ASSERT_FALSE(m) << testing::PrintToString(args);
    EXPECT_EQ(m.error().status, 2) << testing::PrintToString(args);
    EXPECT_TRUE(m.error().to_stderr);
    EXPECT_THAT(m.error().text, HasSubstr(text)) << testing::PrintToString(args);
  }
}

TEST(CliParser, LoneDashAndDoubleDashAreValues) {
  auto dash = parse({"config", "set", "value", "-"});
  ASSERT_TRUE(dash) << dash.error().text;
  // Three steps down: config, set, value.
  EXPECT_EQ(sub(sub(sub(*dash))).get<std::string>("value"), "-");
  // The "--" is not stored itself; it only makes "-x" a positional value.
  auto after = parse({"config", "set", "value", "--", "-x"});
  ASSERT_TRUE(after) << after.error().text;
  EXPECT_EQ(sub(sub(sub(*after))).get<std::string>("value"), "-x");
}

TEST(CliParser, ConversionHelpersNameTheMissingPiece) {
  // Nothing is parsed here: the errors come from asking an empty Matches for what it lacks.
  Matches empty;
  EXPECT_EQ(empty.subcommand().error().message, "a subcommand is required but one was not provided");
  EXPECT_EQ(empty.required<std::string>("workspace").error().message,
            "the following required argument was not provided: workspace");
  // An error built by hand goes through the same formatting as the parser's own.
  auto exit = usage_exit(tool(), "/x/tool", Matches::unrecognized_subcommand("zap"));
  EXPECT_EQ(exit.status, 2);
  EXPECT_THAT(exit.text, HasSubstr("the subcommand 'zap' wasn't recognized"));
}

TEST(CliParserDeathTest, ReadingAnotherTypeThanDeclaredStops) {
  // workers has the default 8, so a value is present and the u32 read as a string is what stops
  // the process.
  auto m = parse({"run", "--pairing-code", "c"});
  ASSERT_TRUE(m);
  EXPECT_DEATH((void)sub(*m).get<std::string>("workers"), "Mismatch between definition and access of `workers`");
}

}  // namespace
}  // namespace garvik::platform::cli
