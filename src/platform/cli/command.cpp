/*
 * Builds the command-line definition tree and checks it for mistakes. The factories of Arg fill in
 * derived names, and the chained setters then change one property each and return the same object,
 * so a definition reads as one expression. Arguments and subcommands are stored by value in their
 * command, so an argument must be complete before it is added. check_definition walks the finished
 * tree and ends the process through definition_error at the first mistake.
 */
#include "platform/cli/command.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace garvik::platform::cli {

namespace {

std::string kebab(std::string id) {
  std::ranges::replace(id, '_', '-');
  return id;
}

// Only ASCII letters change, whatever the locale; digits and underscores stay, so "output_dir"
// becomes "OUTPUT_DIR".
std::string upper(std::string id) {
  for (char& c : id) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return id;
}

}  // namespace

Arg Arg::option(std::string id) {
  Arg arg;
  // Both names are derived before the id is moved away below; moving first would leave them built
  // from a moved-from string.
  arg.long_option = kebab(id);
  arg.value_label = upper(id);
  arg.id = std::move(id);
  return arg;
}

Arg Arg::flag(std::string id) {
  Arg arg = option(std::move(id));
  arg.value_kind = ValueKind::flag;
  // A flag takes no value, so the label that option() derived is dropped.
  arg.value_label.clear();
  return arg;
}

// Leaving both the short letter and the long name unset is what makes is_positional() true;
// setting either later turns this into an option.
Arg Arg::positional(std::string id) {
  Arg arg;
  arg.value_label = upper(id);
  arg.id = std::move(id);
  return arg;
}

Arg& Arg::short_name(char letter) {
  short_letter = letter;
  return *this;
}

Arg& Arg::long_name(std::string name) {
  long_option = std::move(name);
  return *this;
}

Arg& Arg::hidden_alias(std::string name) {
  aliases.push_back(std::move(name));
  return *this;
}

Arg& Arg::value_name(std::string name) {
  value_label = std::move(name);
  return *this;
}

Arg& Arg::kind(ValueKind value) {
  value_kind = value;
  return *this;
}

Arg& Arg::help(std::string text) {
  help_text = std::move(text);
  return *this;
}

Arg& Arg::required() {
  is_required = true;
  return *this;
}

// Each call adds a rule, whereas possible_values replaces the whole list. An empty `value` means
// that any value of `other` triggers the rule.
Arg& Arg::required_if(std::string other, std::optional<std::string> value) {
  required_ifs.push_back({std::move(other), std::move(value)});
  return *this;
}

Arg& Arg::possible_values(std::vector<std::string> values) {
  choices = std::move(values);
  return *this;
}

Arg& Arg::default_value(std::string text) {
  default_text = std::move(text);
  return *this;
}

Arg& Arg::default_value_if(std::string other, std::string value, std::string text) {
  conditional_defaults.push_back({std::move(other), std::move(value), std::move(text)});
  return *this;
}

Arg& Arg::repeatable() {
  is_repeatable = true;
  return *this;
}

Arg& Arg::value_delimiter(char value) {
  delimiter = value;
  return *this;
}

Arg& Arg::allow_hyphen_values() {
  hyphen_values = true;
  return *this;
}

Arg& Arg::global() {
  is_global = true;
  return *this;
}

Arg& Arg::env(std::string variable) {
  env_variable = std::move(variable);
  return *this;
}

Command::Command(std::string command_name) : name(std::move(command_name)) {}

Command& Command::about(std::string text) {
  about_text = std::move(text);
  return *this;
}

Command& Command::version(std::string text) {
  version_text = std::move(text);
  return *this;
}

Command& Command::arg(Arg value) {
  args.push_back(std::move(value));
  return *this;
}

Command& Command::subcommand(Command command) {
  subcommands.push_back(std::move(command));
  return *this;
}

Command& Command::subcommand_required() {
  requires_subcommand = true;
  return *this;
}

Command& Command::help_when_empty() {
  empty_shows_help = true;
  return *this;
}

// The pointer leads into the `args` vector, so adding another argument may invalidate it. Null
// means that this command itself does not declare the id; parents and subcommands are not
// searched.
const Arg* Command::find_arg(std::string_view id) const {
  auto it = std::ranges::find(args, id, &Arg::id);
  return it == args.end() ? nullptr : &*it;
}

const Command* Command::find_subcommand(std::string_view command_name) const {
  auto it = std::ranges::find(subcommands, command_name, &Command::name);
  return it == subcommands.end() ? nullptr : &*it;
}

void definition_error(std::string_view id, std::string_view problem) {
  // abort() need not write out buffered output, so anything already printed is flushed first.
  std::fflush(stdout);
  fmt::print(stderr, "Invalid definition of `{}`: {}\n", id, problem);
  std::abort();
}

void check_definition(const Command& command) {
  for (auto arg = command.args.begin(); arg != command.args.end(); ++arg) {
    // Searches only the arguments before this one; finding none returns `arg` itself. With ids a,
    // b, a the third search stops at the first a, which differs from `arg`, so the duplicate is
    // reported.
    if (std::find_if(command.args.begin(), arg, [&](const Arg& earlier) { return earlier.id == arg->id; }) != arg) {
      definition_error(arg->id, fmt::format("declared twice in `{}`", command.name));
    }
    for (const auto& rule : arg->required_ifs) {
      // Rules are looked up in the same command only, so even a global argument of a parent cannot
      // be named here.
      if (command.find_arg(rule.other) == nullptr) {
        definition_error(arg->id, fmt::format("required_if names `{}`, which `{}` does not declare", rule.other,
                                              command.name));
      }
    }
    for (const auto& rule : arg->conditional_defaults) {
      if (command.find_arg(rule.other) == nullptr) {
        definition_error(arg->id, fmt::format("default_value_if names `{}`, which `{}` does not declare", rule.other,
                                              command.name));
      }
    }
  }
  // Ids are compared within one command, so a parent and its subcommand may use the same id.
  for (const auto& sub : command.subcommands) check_definition(sub);
}

}  // namespace garvik::platform::cli
