/*
 * Renders the help page and the usage error as plain strings; nothing is printed here. Both texts
 * share usage_line, and both draw on visible_args, which picks the arguments that apply at the end
 * of the command chain. The help page sorts these into positionals and options, turns each into a
 * two-column row and lets print_rows align every section by itself. The chain must hold at least
 * one command, since its last entry is read without a check.
 */
#include "platform/cli/help.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace garvik::platform::cli {

namespace {

// One help line: the name column and its description, which may be empty.
struct Row {
  std::string left;
  std::string right;
};

std::string value_part(const Arg& arg) {
  std::string part = fmt::format("<{}>", arg.value_label);
  if (arg.is_repeatable && arg.is_positional()) part += "...";
  return part;
}

std::string option_left(const Arg& arg) {
  // Without a short letter, four spaces fill the width of "-o, ", so all long names start in the
  // same column.
  std::string left = arg.short_letter ? fmt::format("-{}, ", *arg.short_letter) : std::string("    ");
  // Callers must have ruled out positionals, and the long name must be set, because it is read
  // without a check.
  left += "--" + *arg.long_option;
  if (!arg.is_flag()) left += " " + value_part(arg);
  return left;
}

std::string arg_help(const Arg& arg) {
  std::string text = arg.help_text;
  auto add = [&](const std::string& part) {
    if (!text.empty()) text += " ";
    text += part;
  };
  if (arg.env_variable) add(fmt::format("[env: {}]", *arg.env_variable));
  // An empty default would show as "[default: ]", and a flag's default says nothing to the user,
  // so both are left out.
  if (arg.default_text && !arg.default_text->empty() && !arg.is_flag()) add(fmt::format("[default: {}]", *arg.default_text));
  if (!arg.choices.empty()) add(fmt::format("[possible values: {}]", fmt::join(arg.choices, ", ")));
  return text;
}

void print_rows(std::string& out, std::string_view title, const std::vector<Row>& rows) {
  // An empty section gets no title either.
  if (rows.empty()) return;
  std::size_t width = 0;
  // Width counts bytes, which equals columns for ASCII names.
  for (const auto& row : rows) width = std::max(width, row.left.size());
  out += fmt::format("\n{}:\n", title);
  for (const auto& row : rows) {
    // Without a description the name is not padded, which avoids trailing spaces.
    if (row.right.empty()) {
      out += fmt::format("  {}\n", row.left);
    } else {
      // The inner braces take `width` as the padding: with lefts of 10 and 14 characters, the
      // shorter one gets 4 extra spaces before the two-space gap.
      out += fmt::format("  {:<{}}  {}\n", row.left, width, row.right);
    }
  }
}

// The arguments usable at the end of `chain`: its own and the global ones of the commands above.
std::vector<const Arg*> visible_args(const std::vector<const Command*>& chain) {
  // The pointers lead into the commands of the chain, which must outlive the list and stay
  // unchanged.
  std::vector<const Arg*> args;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    for (const auto& arg : chain[i]->args) {
      // The last command contributes all its arguments, those above it only their global ones. For
      // root and "run", a non-global root option is left out of the help of "run".
      if (i + 1 == chain.size() || arg.is_global) args.push_back(&arg);
    }
  }
  return args;
}

std::string usage_line(const std::vector<const Command*>& chain, std::string_view path) {
  const Command& command = *chain.back();
  std::string line(path);
  auto args = visible_args(chain);
  line += " [OPTIONS]";  // -h/--help at least
  // Only unconditionally required options are spelled out; the rest, including those with
  // required_if rules, are covered by "[OPTIONS]".
  for (const Arg* arg : args) {
    if (!arg->is_positional() && arg->is_required) line += " " + usage_name(*arg);
  }
  // A second pass puts positionals after the options, however the two were mixed in the
  // definition.
  for (const Arg* arg : args) {
    if (!arg->is_positional()) continue;
    line += " " + (arg->is_required ? usage_name(*arg) : fmt::format("[{}]", arg->value_label));
  }
  if (!command.subcommands.empty()) line += command.requires_subcommand ? " <COMMAND>" : " [COMMAND]";
  return line;
}

}  // namespace

std::string display_name(const Arg& arg) {
  if (arg.is_positional()) return value_part(arg);
  std::string name = "--" + *arg.long_option;
  if (!arg.is_flag()) name += " " + value_part(arg);
  return name;
}

std::string usage_name(const Arg& arg) { return display_name(arg); }

std::string render_command_help(const std::vector<const Command*>& chain, std::string_view path) {
  const Command& command = *chain.back();
  std::string out;
  if (!command.about_text.empty()) out += command.about_text + "\n\n";
  out += fmt::format("Usage: {}\n", usage_line(chain, path));

  std::vector<Row> commands;
  for (const auto& sub : command.subcommands) commands.push_back({sub.name, sub.about_text});
  // The "help" entry is added by hand because it is not among the declared subcommands.
  if (!command.subcommands.empty()) commands.push_back({"help", "Print this help or the help of a subcommand"});
  print_rows(out, "Commands", commands);

  std::vector<Row> positionals;
  std::vector<Row> options;
  for (const Arg* arg : visible_args(chain)) {
    if (arg->is_positional()) {
      positionals.push_back({value_part(*arg), arg_help(*arg)});
    } else {
      options.push_back({option_left(*arg), arg_help(*arg)});
    }
  }
  // The built-in options join the list before printing, so they count towards the column width.
  options.push_back({"-h, --help", "Print help"});
  // Only the last command's own version text counts, so a subcommand without one does not list
  // this option.
  if (command.version_text) options.push_back({"-V, --version", "Print version"});
  print_rows(out, "Arguments", positionals);
  print_rows(out, "Options", options);
  return out;
}

std::string render_usage_error(const std::vector<const Command*>& chain, std::string_view path,
                               std::string_view message) {
  return fmt::format("error: {}\n\nUsage: {}\n\nRun '{} --help' for more information.\n", message,
                     usage_line(chain, path), path);
}

}  // namespace garvik::platform::cli
