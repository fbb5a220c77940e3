/*
 * Checks that a command line definition whose arguments are bound to struct members parses
 * straight into those structs. tool() builds the shared definition, with subcommands two levels
 * deep, and parse() runs it on a test's arguments, so a test can compare a whole record at once.
 * Other tests hand a Matches directly to read(), without the parser. The death tests expect the
 * process to stop with a given message when a definition contradicts its fields or names an
 * undeclared argument.
 */
#include "platform/cli/record_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace garvik::platform::cli {
namespace {

using ::testing::HasSubstr;

struct Pull {
  std::uint16_t port = 0;
  std::optional<std::string> name;
  std::vector<double> bbox;
  bool real = false;
  std::string mode;
  friend bool operator==(const Pull&, const Pull&) = default;
};
// Has no members, so two Show values are equal; comparing the variants around them then checks
// only which subcommand was chosen.
struct Show {
  friend bool operator==(const Show&, const Show&) = default;
};
struct SetKey {
  std::string value;
  friend bool operator==(const SetKey&, const SetKey&) = default;
};
struct Settings {
  std::variant<Show, SetKey> command;
  friend bool operator==(const Settings&, const Settings&) = default;
};
struct Tool {
  std::optional<std::string> server;
  // Pull is the first alternative, so a default-constructed Tool already holds a Pull with port 0.
  // subcommand_required in tool() keeps a missing subcommand from passing for that.
  std::variant<Pull, Settings> command;
  friend bool operator==(const Tool&, const Tool&) = default;
};

RecordCommand<Tool> tool() {
  RecordCommand<Pull> pull("pull");
  // port and mode are plain members that need a value, so one has a default and the other is
  // required; the optional name and the vector bbox need neither. allow_hyphen_values lets a value
  // such as "-1,2" follow --bbox although it starts with a hyphen.
  pull.arg(Arg::option("port").default_value(8787), &Pull::port)
      .arg(Arg::option("name"), &Pull::name)
      .arg(Arg::option("bbox").value_delimiter(',').allow_hyphen_values(), &Pull::bbox)
      .arg(Arg::flag("real"), &Pull::real)
      .arg(Arg::positional("mode").required(), &Pull::mode);
  RecordCommand<Settings> settings("settings");
  // Both subcommands name the same member, and the record type of each selects the alternative it
  // fills.
  settings.subcommand(RecordCommand<Show>("show"), &Settings::command)
      .subcommand(RecordCommand<SetKey>("set").arg(Arg::positional("value").required(), &SetKey::value),
                  &Settings::command)
      .subcommand_required();
  RecordCommand<Tool> root("tool");
  // server is global, so it may also be given after a subcommand, as the first test does after
  // pull.
  root.arg(Arg::option("server").global(), &Tool::server)
      .subcommand(std::move(pull), &Tool::command)
      .subcommand(std::move(settings), &Tool::command)
      .subcommand_required();
  return root;
}

std::expected<Tool, Exit> parse(std::vector<std::string> args) {
  // The first element of the arguments is the program name, so the tests can leave it out of their
  // lists.
  args.insert(args.begin(), "/usr/bin/tool");
  return tool().parse(args);
}

TEST(CliRecordCommand, FieldTypesDecideHowValuesAreRead) {
  // "-1,2" is split at the comma and the second --bbox adds to the same vector, giving {-1, 2, 3};
  // "+80" is read as 80.
  auto typed = parse({"pull", "fast", "--port", "+80", "--bbox", "-1,2", "--bbox", "3", "--real", "--server", "s"});
  ASSERT_TRUE(typed) << typed.error().text;
  EXPECT_EQ(*typed, (Tool{"s", Pull{80, std::nullopt, {-1, 2, 3}, true, "fast"}}));

  // The port comes from the definition's default of 8787, not from the member initializer 0.
  auto defaults = parse({"pull", "slow", "--name", "n"});
  ASSERT_TRUE(defaults) << defaults.error().text;
  EXPECT_EQ(*defaults, (Tool{std::nullopt, Pull{8787, "n", {}, false, "slow"}}));

  // The kinds come from the fields: u16 for the port, f64 for the box.
  for (const auto& [args, wanted] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"pull", "m", "--port", "65536"}, "invalid value '65536' for '--port <PORT>'"},
           {{"pull", "m", "--bbox", "1,x"}, "invalid value 'x' for '--bbox <BBOX>'"},
           {{"pull", "m", "--name", "a", "--name", "b"}, "'--name <NAME>' cannot be used more than once"},
           {{"pull", "m", "--real=yes"}, "unexpected value 'yes' for '--real'"},
       }) {
    // 65536 is one more than a 16-bit port can hold. For "1,x" the message names only the piece
    // that failed, since the value is split before its parts are read.
    auto refused = parse(args);
    ASSERT_FALSE(refused) << testing::PrintToString(args);
    EXPECT_EQ(refused.error().status, 2);
    EXPECT_THAT(refused.error().text, HasSubstr(wanted));
  }
}

TEST(CliRecordCommand, SubcommandsFillVariantAlternatives) {
  // Comparing an expected with a plain value is false when it holds an error, so a refused parse
  // fails here too.
  EXPECT_EQ(parse({"settings", "show"}), (Tool{std::nullopt, Settings{Show{}}}));
  EXPECT_EQ(parse({"settings", "set", "k"}), (Tool{std::nullopt, Settings{SetKey{"k"}}}));

  using Flat = std::variant<Show, SetKey>;
  // The variant is itself the record here, so subcommand takes no member pointer.
  RecordCommand<Flat> flat("flat");
  flat.subcommand(RecordCommand<Show>("show"))
      .subcommand(RecordCommand<SetKey>("set").arg(Arg::positional("value").required(), &SetKey::value));
  std::vector<std::string> args{"flat", "set", "v"};
  EXPECT_EQ(flat.parse(args), Flat(SetKey{"v"}));
  // Without subcommand_required, no subcommand leaves the record as constructed.
  Matches none;
  // A variant starts out with its first alternative, hence Show.
  EXPECT_EQ(flat.read(none), Flat(Show{}));
}

TEST(CliRecordCommand, ReadingMatchesTheDefinitionDoesNotKnow) {
  Matches unknown;
  unknown.set_subcommand("push");
  EXPECT_EQ(tool().read(unknown).error().message, "the subcommand 'push' wasn't recognized");

  // read() does not fill in defaults: port has one, yet it is reported as missing. mode is absent
  // as well, but the error names port, which is declared first.
  Matches empty_pull;
  empty_pull.set_subcommand("pull");
  EXPECT_EQ(tool().read(empty_pull).error().message, "the following required argument was not provided: port");

  // The requirement holds at both levels: here settings is chosen without show or set, and below
  // the root has no subcommand at all.
  Matches settings;
  settings.set_subcommand("settings");
  EXPECT_EQ(tool().read(settings).error().message, "a subcommand is required but one was not provided");
  EXPECT_EQ(tool().read(Matches{}).error().message, "a subcommand is required but one was not provided");
}

// No parse is run, so building the definition is enough to stop the process. EXPECT_DEATH runs its
// statement in a child process and matches the message against what that writes to stderr.
TEST(CliRecordCommandDeathTest, DefinitionsThatContradictTheirFieldsStop) {
  struct Record {
    bool on = false;
    std::uint32_t count = 0;
    std::optional<std::string> text;
    std::string needed;
  };
  EXPECT_DEATH(RecordCommand<Record>("r").arg(Arg::flag("count").default_value(1), &Record::count),
               "`count`: a flag fills a field that is not bool");
  EXPECT_DEATH(RecordCommand<Record>("r").arg(Arg::option("on"), &Record::on),
               "`on`: a bool field is filled by a flag");
  // The default 1 would fit either type; what stops the definition is u8 against a 32-bit field.
  EXPECT_DEATH(
      RecordCommand<Record>("r").arg(Arg::option("count").kind(ValueKind::u8).default_value(1), &Record::count),
      "`count`: the declared kind is not the field's type");
  EXPECT_DEATH(RecordCommand<Record>("r").arg(Arg::option("text").repeatable(), &Record::text),
               "`text`: several values fill a field that holds one");
  EXPECT_DEATH(RecordCommand<Record>("r").arg(Arg::option("text").value_delimiter(','), &Record::text),
               "`text`: several values fill a field that holds one");
  EXPECT_DEATH(RecordCommand<Record>("r").arg(Arg::option("needed"), &Record::needed),
               "`needed`: a field that needs a value is filled by an argument that is neither required nor defaulted");
}

TEST(CliRecordCommandDeathTest, RulesNamingUndeclaredArgumentsStopTheParse) {
  const std::vector<std::string> argv{"tool", "run"};
  // Builds a run command that already declares provider and adds the argument under test to it.
  auto with = [](Arg arg) {
    Command root("tool");
    root.subcommand(Command("run").arg(Arg::option("provider")).arg(std::move(arg)));
    return root;
  };
  // run declares provider, not provder. argv gives neither option, so the stop does not depend on
  // the condition being met.
  EXPECT_DEATH((void)try_parse(with(Arg::option("key").required_if("provder", "google")), argv),
               "`key`: required_if names `provder`, which `run` does not declare");
  EXPECT_DEATH((void)try_parse(with(Arg::option("resize").default_value_if("provder", "mapillary", "none")), argv),
               "`resize`: default_value_if names `provder`, which `run` does not declare");
  EXPECT_DEATH((void)try_parse(with(Arg::option("provider")), argv), "`provider`: declared twice in `run`");
  // With the name spelled as declared the parse succeeds: provider is not given, so key is not
  // required.
  EXPECT_TRUE(try_parse(with(Arg::option("key").required_if("provider", "google")), argv));
}

}  // namespace
}  // namespace garvik::platform::cli
