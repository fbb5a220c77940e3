#pragma once
// A declarative command-line definition: a tree of commands, each with its arguments, rules and help texts. The
// parser (parser.h) matches a process's arguments against it and prints help, version and usage errors itself.
//
// Conventions: an argument's id is the snake_case name of the record field it fills; its long option is the id in
// kebab-case and its value name the id in upper case, unless set otherwise. Values are typed when they are parsed,
// defaults included, so the conversion reads typed values only. Programs declare their arguments through a
// RecordCommand (record_command.h), which binds each one to the field it fills.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace garvik::platform::cli {

// The value type of an argument. Unsigned kinds take decimal digits with one optional leading "+"; `f64` takes
// the standard decimal syntax (sign, fraction, exponent, "inf"/"infinity"/"nan" in any case).
enum class ValueKind { flag, text, u8, u16, u32, u64, f64 };

class Arg {
 public:
  // An option "--kebab-id <UPPER_ID>" taking one text value.
  static Arg option(std::string id);
  // A flag "--kebab-id": present sets true, absent leaves false.
  static Arg flag(std::string id);
  // A positional value, filled in the order positionals are added.
  static Arg positional(std::string id);

  Arg& short_name(char letter);
  Arg& long_name(std::string name);
  // Another long name that is accepted but not listed in help.
  Arg& hidden_alias(std::string name);
  Arg& value_name(std::string name);
  Arg& kind(ValueKind kind);
  Arg& help(std::string text);
  Arg& required();
  // Required when `other` is given on the command line (with exactly this value, when one is named).
  Arg& required_if(std::string other, std::optional<std::string> value = std::nullopt);
  Arg& possible_values(std::vector<std::string> values);
  // Declared as text, used unchanged (and parsed like a typed value).
  Arg& default_value(std::string text);
  // Declared as a typed value and rendered to its decimal text.
  template <class T>
    requires(std::is_arithmetic_v<T>)
  Arg& default_value(T value) {
    return default_value(std::is_same_v<T, bool> ? std::string(value ? "true" : "false") : fmt::to_string(value));
  }
  // The default when this argument is absent and `other` was given on the command line with `value`.
  Arg& default_value_if(std::string other, std::string value, std::string text);
  // May be given several times; all values are kept in order.
  Arg& repeatable();
  // Every value is split at this character and each piece is a value of its own.
  Arg& value_delimiter(char delimiter);
  // A value that begins with "-" is taken as this option's value rather than as another option.
  Arg& allow_hyphen_values();
  // Accepted before or after subcommand names; its value always lands in the matches of the defining command.
  Arg& global();
  // Read from this environment variable when not given on the command line.
  Arg& env(std::string variable);

  struct ConditionalDefault {
    std::string other;
    std::string value;
    std::string text;
  };
  struct Requirement {
    std::string other;
    std::optional<std::string> value;
  };

  std::string id;
  std::optional<char> short_letter;
  std::optional<std::string> long_option;
  std::vector<std::string> aliases;
  std::string value_label;
  ValueKind value_kind = ValueKind::text;
  std::string help_text;
  bool is_required = false;
  std::vector<Requirement> required_ifs;
  std::vector<std::string> choices;
  std::optional<std::string> default_text;
  std::vector<ConditionalDefault> conditional_defaults;
  bool is_repeatable = false;
  std::optional<char> delimiter;
  bool hyphen_values = false;
  bool is_global = false;
  std::optional<std::string> env_variable;

  bool is_flag() const { return value_kind == ValueKind::flag; }
  bool is_positional() const { return !short_letter && !long_option; }
};

class Command {
 public:
  explicit Command(std::string name);

  Command& about(std::string text);
  Command& version(std::string text);
  Command& arg(Arg arg);
  Command& subcommand(Command command);
  // A subcommand must be chosen.
  Command& subcommand_required();
  // Given no argument at all, the command prints its help as a usage error.
  Command& help_when_empty();

  std::string name;
  std::string about_text;
  std::optional<std::string> version_text;
  std::vector<Arg> args;
  std::vector<Command> subcommands;
  bool requires_subcommand = false;
  bool empty_shows_help = false;

  const Arg* find_arg(std::string_view id) const;
  const Command* find_subcommand(std::string_view name) const;
};

// Stops the process with a message naming the argument: its definition is wrong, which no input can cause.
[[noreturn]] void definition_error(std::string_view id, std::string_view problem);

// Stops on what would otherwise fail silently: two arguments of one command sharing an id, or a rule (required_if,
// default_value_if) naming an argument its command does not declare. Checks the subcommands too.
void check_definition(const Command& command);

}  // namespace garvik::platform::cli
