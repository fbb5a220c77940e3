/*
 * Turns a process's argument list into Matches, or into an Exit holding the text and status to end
 * with. Parser reads the tokens from left to right, adds a Level for each subcommand it enters,
 * and stores values in the Matches of the level that declares the argument. When the tokens run
 * out, finish fills gaps from the environment and defaults and then checks required arguments, so
 * a bad token is reported ahead of a missing argument. Help, version and usage errors all travel
 * as the unexpected side of the result, which ends the parse at once.
 */
#include "platform/cli/parser.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/cli/help.h"
#include "platform/text/number.h"

namespace garvik::platform::cli {

namespace {

// Keeps what follows the last slash, so "/usr/bin/tool" gives "tool" and a path without a slash is
// used whole. An empty path, or one that ends in a slash, leaves nothing, and the root command's
// own name stands in.
std::string program_name(std::string_view path, const Command& root) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name.empty() ? root.name : std::string(name);
}

// The largest T is passed on as the limit, so the cast cannot drop bits: 4294967296 for a u32
// comes back as an error instead of wrapping to 0.
template <class T>
std::expected<Value, std::string> unsigned_value(std::string_view text) {
  auto value = text::parse_unsigned_decimal(text, std::numeric_limits<T>::max());
  if (!value) return std::unexpected(value.error());
  return Value(static_cast<T>(*value));
}

// The error is only the reason; add_values puts the value and the argument's name in front of it.
// Flags pass through here as the texts "true" and "false", so an environment variable that fills a
// flag must hold one of those two words.
std::expected<Value, std::string> parse_typed(ValueKind kind, std::string_view text) {
  switch (kind) {
    case ValueKind::flag:
      if (text == "true") return Value(true);
      if (text == "false") return Value(false);
      return std::unexpected("expected true or false");
    case ValueKind::text:
      return Value(std::string(text));
    case ValueKind::u8:
      return unsigned_value<std::uint8_t>(text);
    case ValueKind::u16:
      return unsigned_value<std::uint16_t>(text);
    case ValueKind::u32:
      return unsigned_value<std::uint32_t>(text);
    case ValueKind::u64:
      return unsigned_value<std::uint64_t>(text);
    case ValueKind::f64:
      if (auto value = text::parse_decimal_double(text)) return Value(*value);
      return std::unexpected("invalid float literal");
  }
  // Each case above returns, so only a kind the switch does not list gets here.
  return std::unexpected("unknown value kind");
}

// One command on the way from the root to the chosen subcommand.
struct Level {
  const Command* command;
  // Where this command's values are stored. It is null in the levels help_subcommand adds, which
  // serve only to render help.
  Matches* matches;
  std::string path;  // program name and subcommand names, as usage lines show them
};

// One parse of one argument list. It keeps pointers to the root command and the matches and a view
// of argv, so all three must outlive it. The position and the levels are not reset, so an object
// serves a single run.
class Parser {
 public:
  // An empty argv is kept as it is, because subspan(1) of an empty span is undefined.
  Parser(const Command& root, std::span<const std::string> argv, Matches& matches)
      : args_(argv.empty() ? argv : argv.subspan(1)) {
    levels_.push_back({&root, &matches, program_name(argv.empty() ? "" : std::string_view(argv.front()), root)});
  }

  std::expected<void, Exit> run() {
    bool only_positionals = false;
    std::size_t positional_index = 0;
    bool level_has_args = pos_ < args_.size();
    // Only a command followed by no token at all gets its help as an error. With "--server u"
    // there are tokens, so the parse goes on and reports the missing subcommand instead.
    if (level().command->empty_shows_help && !level_has_args) return std::unexpected(help_exit(true));
    while (pos_ < args_.size()) {
      // The position moves on before the token is handled, so option_value finds an option's
      // separate value at pos_.
      const std::string& token = args_[pos_++];
      std::expected<void, Exit> step;
      // The first "--" is dropped and a later one is an ordinary positional value.
      if (!only_positionals && token == "--") {
        only_positionals = true;
        continue;
      }
      // The double dash is tested first, or "--name" would be read as a group of short letters. A
      // lone "-" fails both tests and becomes a positional value.
      if (!only_positionals && token.starts_with("--")) {
        step = long_option(token);
      } else if (!only_positionals && token.size() > 1 && token.front() == '-') {
        step = short_options(token);
      } else {
        const Command& command = *level().command;
        const Arg* slot = positional_slot(positional_index);
        // Positionals are filled before a token can name a subcommand, and after "--" no token
        // names one.
        if (!only_positionals && !command.subcommands.empty() && slot == nullptr) {
          if (token == "help") return help_subcommand();
          const Command* sub = command.find_subcommand(token);
          if (sub == nullptr) {
            return error({ErrorKind::invalid_subcommand, fmt::format("unrecognized subcommand '{}'", token)});
          }
          // The new Level is built before push_back can grow the vector, so level() still means
          // the parent command in this line.
          levels_.push_back({sub, &level().matches->set_subcommand(sub->name), level().path + " " + sub->name});
          // Slots are counted within one command, so the count restarts for the subcommand.
          positional_index = 0;
          only_positionals = false;
          level_has_args = pos_ < args_.size();
          if (sub->empty_shows_help && !level_has_args) return std::unexpected(help_exit(true));
          continue;
        }
        if (slot == nullptr) {
          return error({ErrorKind::unknown_argument, fmt::format("unexpected argument '{}' found", token)});
        }
        // A repeatable positional keeps its slot and so takes each later positional token too.
        if (!slot->is_repeatable) ++positional_index;
        step = store(*slot, *level().matches, token);
      }
      if (!step) return step;
    }
    // Checking the deepest command is enough, since each one above it has the subcommand that
    // follows it in levels_. This comes before finish, so a missing subcommand is reported ahead
    // of missing arguments.
    if (level().command->requires_subcommand) {
      std::vector<std::string> names;
      for (const auto& sub : level().command->subcommands) names.push_back(sub.name);
      // run answers "help" itself and it is not looked up among the declared subcommands, so the
      // list has to add it.
      names.push_back("help");
      return error({ErrorKind::missing_subcommand,
                    fmt::format("'{}' requires a subcommand but none was given\n  [subcommands: {}]", level().path,
                                fmt::join(names, ", "))});
    }
    // The root is finished first, so when several commands lack something, the outermost one is
    // reported.
    for (const auto& each : levels_) {
      if (auto done = finish(each); !done) return done;
    }
    return {};
  }

 private:
  Level& level() { return levels_.back(); }

  Exit help_exit(bool as_error) const {
    return {as_error ? 2 : 0, as_error, help_text(levels_, levels_.size() - 1)};
  }

  // The levels are a parameter because help_subcommand renders a path that differs from the
  // parser's own. The chain starts at the root so that help can also show global options declared
  // higher up.
  static std::string help_text(const std::vector<Level>& levels, std::size_t index) {
    std::vector<const Command*> chain;
    for (std::size_t i = 0; i <= index; ++i) chain.push_back(levels[i].command);
    return render_command_help(chain, levels[index].path);
  }

  // Only the message reaches the Exit; the kind is dropped. The usage path is that of the deepest
  // command entered, even when finish finds the error on a level above it.
  std::unexpected<Exit> error(const UsageError& failure) {
    std::vector<const Command*> chain;
    for (const auto& each : levels_) chain.push_back(each.command);
    return std::unexpected(Exit{2, true, render_usage_error(chain, level().path, failure.message)});
  }

  // Follows the remaining tokens as subcommand names on a copy of the levels, so "help config set"
  // and "config help set" show the same help. levels_ stays unchanged, so an unknown name is
  // reported with the usage of the command where "help" was typed. The result is an Exit even on
  // success.
  std::unexpected<Exit> help_subcommand() {
    std::vector<Level> path = levels_;
    while (pos_ < args_.size()) {
      const std::string& name = args_[pos_++];
      const Command* sub = path.back().command->find_subcommand(name);
      if (sub == nullptr) {
        return error({ErrorKind::invalid_subcommand, fmt::format("unrecognized subcommand '{}'", name)});
      }
      path.push_back({sub, nullptr, path.back().path + " " + sub->name});
    }
    return std::unexpected(Exit{0, false, help_text(path, path.size() - 1)});
  }

  // The argument with this long name, here or among the global arguments of the commands above.
  std::pair<const Arg*, Matches*> find_long(std::string_view name) {
    // Goes from the deepest command up, so a command's own argument hides a global one of the same
    // name. The Matches returned belong to the declaring level, which is how "status --server u"
    // stores the value at the root.
    for (std::size_t i = levels_.size(); i-- > 0;) {
      for (const auto& arg : levels_[i].command->args) {
        if (i + 1 != levels_.size() && !arg.is_global) continue;
        if (arg.long_option == name || std::ranges::find(arg.aliases, name) != arg.aliases.end()) {
          return {&arg, levels_[i].matches};
        }
      }
    }
    return {nullptr, nullptr};
  }

  // Follows the same order and global rule as find_long.
  std::pair<const Arg*, Matches*> find_short(char letter) {
    for (std::size_t i = levels_.size(); i-- > 0;) {
      for (const auto& arg : levels_[i].command->args) {
        if (i + 1 != levels_.size() && !arg.is_global) continue;
        if (arg.short_letter == letter) return {&arg, levels_[i].matches};
      }
    }
    return {nullptr, nullptr};
  }

  // Counts positionals only: with arguments --name, <a>, --size, <b>, index 1 gives <b>. Null
  // means that the slots are used up, which run takes as leave to look for a subcommand.
  const Arg* positional_slot(std::size_t index) const {
    std::size_t seen = 0;
    for (const auto& arg : levels_.back().command->args) {
      if (!arg.is_positional()) continue;
      if (seen++ == index) return &arg;
    }
    return nullptr;
  }

  std::expected<void, Exit> long_option(const std::string& token) {
    std::string_view body = std::string_view(token).substr(2);
    std::optional<std::string> inline_value;
    // Splits at the first '=', so a value may contain more of them. "--name=" gives an empty
    // value, which is not the same as none and keeps the next token from being taken.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      inline_value = std::string(body.substr(eq + 1));
      body = body.substr(0, eq);
    }
    if (body == "help" && !inline_value) return std::unexpected(help_exit(false));
    // Without a version on the current command the name is looked up like any other, so "status
    // --version" can end as an unexpected argument.
    if (body == "version" && !inline_value && level().command->version_text) return std::unexpected(version_exit());
    auto [arg, owner] = find_long(body);
    if (arg == nullptr) {
      return error({ErrorKind::unknown_argument, fmt::format("unexpected argument '{}' found", token)});
    }
    return option_value(*arg, *owner, inline_value);
  }

  // Reads flags letter by letter until an option that takes a value claims the rest of the token.
  // "-w4", "-w=4" and "-w 4" all store 4; in the last form nothing follows the letter, so
  // option_value takes the next token.
  std::expected<void, Exit> short_options(const std::string& token) {
    for (std::size_t i = 1; i < token.size(); ++i) {
      char letter = token[i];
      if (letter == 'h') return std::unexpected(help_exit(false));
      if (letter == 'V' && level().command->version_text) return std::unexpected(version_exit());
      auto [arg, owner] = find_short(letter);
      if (arg == nullptr) {
        return error({ErrorKind::unknown_argument,
                      fmt::format("unexpected argument '-{}' found", letter == '-' ? std::string("-") : std::string(1, letter))});
      }
      if (arg->is_flag()) {
        if (auto done = option_value(*arg, *owner, std::nullopt); !done) return done;
        continue;
      }
      std::optional<std::string> rest;
      // For "-w=" the start equals the token's size, which substr allows, and the value is empty.
      if (i + 1 < token.size()) rest = token.substr(token[i + 1] == '=' ? i + 2 : i + 1);
      return option_value(*arg, *owner, rest);
    }
    return {};
  }

  // Joins the root's name with the deepest command's version. Callers must have checked that the
  // version is set, because it is dereferenced here.
  Exit version_exit() const {
    return {0, false, fmt::format("{} {}\n", levels_.front().command->name, *levels_.back().command->version_text)};
  }

  std::expected<void, Exit> option_value(const Arg& arg, Matches& owner, std::optional<std::string> value) {
    if (arg.is_flag()) {
      if (value) {
        return error({ErrorKind::unexpected_value,
                      fmt::format("unexpected value '{}' for '{}' found; the option takes no value", *value,
                                  display_name(arg))});
      }
      return store(arg, owner, "true");
    }
    if (!value) {
      // The next token is consumed only if it can be a value: "--name -x" fails here, while
      // "--name=-x" arrives with its value and skips this test.
      if (pos_ < args_.size() && takes_as_value(arg, args_[pos_])) {
        value = args_[pos_++];
      } else {
        return error({ErrorKind::no_value,
                      fmt::format("a value is required for '{}' but none was supplied", display_name(arg))});
      }
    }
    return store(arg, owner, *value);
  }

  // With hyphen_values even "--" or another option's name is taken as the value.
  static bool takes_as_value(const Arg& arg, const std::string& next) {
    return arg.hyphen_values || next == "-" || !next.starts_with("-");
  }

  std::expected<void, Exit> store(const Arg& arg, Matches& owner, const std::string& text) {
    Matches::Entry& entry = owner.entry(arg.id);
    // The raw check keeps an entry that holds no text yet from counting as given. In "--server a
    // status --server b" both values go to the root's entry, so the second is refused.
    if (entry.source == ValueSource::command_line && !entry.raw.empty() && !arg.is_repeatable) {
      return error({ErrorKind::given_twice,
                    fmt::format("the argument '{}' cannot be used more than once", display_name(arg))});
    }
    entry.source = ValueSource::command_line;
    if (auto added = add_values(arg, entry, text); !added) return error(added.error());
    return {};
  }

  // Shared by store and finish, so environment values and defaults meet the same checks as typed
  // ones. Values are appended, so "--bbox -1.5,2 --bbox=3e2" ends as -1.5, 2 and 300.
  static std::expected<void, UsageError> add_values(const Arg& arg, Matches::Entry& entry, const std::string& text) {
    std::vector<std::string> pieces;
    if (arg.delimiter) {
      std::size_t start = 0;
      // Yields one piece more than there are delimiters, empty ones included. For "-1.5,2" the cut
      // is at 4, giving "-1.5", and the search resumes at 5, finds no more and gives "2".
      for (;;) {
        auto cut = text.find(*arg.delimiter, start);
        pieces.push_back(text.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
        if (cut == std::string::npos) break;
        start = cut + 1;
      }
    } else {
      pieces.push_back(text);
    }
    for (const auto& piece : pieces) {
      // Choices are compared exactly, so "Google" does not match "google".
      if (!arg.choices.empty() && std::ranges::find(arg.choices, piece) == arg.choices.end()) {
        return std::unexpected(UsageError{
            ErrorKind::invalid_value, fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", piece,
                                                  display_name(arg), fmt::join(arg.choices, ", "))});
      }
      auto value = parse_typed(arg.value_kind, piece);
      if (!value) {
        return std::unexpected(UsageError{ErrorKind::value_validation,
                                          fmt::format("invalid value '{}' for '{}': {}", piece, display_name(arg),
                                                      value.error())});
      }
      // Both lists grow together, so each value keeps the text it came from at the same index; the
      // conditional rules in finish compare that text.
      entry.values.push_back(std::move(*value));
      entry.raw.push_back(piece);
    }
    return {};
  }

  // Environment values, defaults and the required rules of one command, once every argument has been read.
  std::expected<void, Exit> finish(const Level& each) {
    Matches& matches = *each.matches;
    for (const auto& arg : each.command->args) {
      if (matches.contains(arg.id)) continue;
      std::optional<std::string> text;
      ValueSource source = ValueSource::default_value;
      if (arg.env_variable) {
        // A variable set to the empty string counts as unset.
        if (const char* env = std::getenv(arg.env_variable->c_str()); env != nullptr && *env != '\0') {
          text = env;
          source = ValueSource::environment;
        }
      }
      // An environment value wins over these rules, and among them the first that holds wins. The
      // other argument must have been typed; a value it got from the environment or a default does
      // not count.
      for (const auto& rule : arg.conditional_defaults) {
        if (text) break;
        const auto* other = matches.find(rule.other);
        if (other != nullptr && other->source == ValueSource::command_line &&
            std::ranges::find(other->raw, rule.value) != other->raw.end()) {
          text = rule.text;
        }
      }
      if (!text && arg.default_text) text = arg.default_text;
      // A flag that nothing has set becomes false, so after this loop it has a value. Other
      // arguments without a text stay absent.
      if (!text && arg.is_flag()) text = "false";
      if (!text) continue;
      // Filled apart and moved in only after all its values were accepted.
      Matches::Entry entry;
      entry.source = source;
      if (auto added = add_values(arg, entry, *text); !added) return error(added.error());
      matches.entry(arg.id) = std::move(entry);
    }
    // A second pass, so that a requirement sees values the first pass filled in, whatever the
    // order of declaration. The names are collected so that one error lists all that this command
    // lacks.
    std::vector<std::string> missing;
    for (const auto& arg : each.command->args) {
      if (matches.contains(arg.id)) continue;
      bool needed = arg.is_required || std::ranges::any_of(arg.required_ifs, [&](const Arg::Requirement& rule) {
                      const auto* other = matches.find(rule.other);
                      // A default does not trigger a requirement, but an environment value does,
                      // unlike in the conditional defaults above.
                      if (other == nullptr || other->source == ValueSource::default_value) return false;
                      return !rule.value || std::ranges::find(other->raw, *rule.value) != other->raw.end();
                    });
      if (!needed) continue;
      // An option that the environment can fill says so, or the user never learns the other way to give it.
      missing.push_back(arg.env_variable ? fmt::format("{} (or set {})", usage_name(arg), *arg.env_variable)
                                         : usage_name(arg));
    }
    if (!missing.empty()) {
      return error({ErrorKind::missing_required_argument,
                    fmt::format("the following required arguments were not provided:\n  {}",
                                fmt::join(missing, "\n  "))});
    }
    return {};
  }

  std::span<const std::string> args_;
  // Index of the next unread token, shared by run, option_value and help_subcommand.
  std::size_t pos_ = 0;
  // From the root to the deepest command entered; it holds at least the root, which level() relies
  // on.
  std::vector<Level> levels_;
};

}  // namespace

std::expected<Matches, Exit> try_parse(const Command& root, std::span<const std::string> argv) {
  check_definition(root);
  // The parser writes into this object through a pointer, so it must stay in place until run
  // returns.
  Matches matches;
  Parser parser(root, argv, matches);
  if (auto done = parser.run(); !done) return std::unexpected(std::move(done.error()));
  return matches;
}

Matches parse_or_exit(const Command& root, int argc, const char* const* argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto matches = try_parse(root, args);
  // exit_with does not return, so the dereference below is reached only with matches.
  if (!matches) exit_with(matches.error());
  return std::move(*matches);
}

// The chain holds the root alone, so the usage shown is the root's even if the error concerns a
// subcommand.
Exit usage_exit(const Command& root, std::string_view program_path, const UsageError& error) {
  return {2, true, render_usage_error({&root}, program_name(program_path, root), error.message)};
}

void exit_with(const Exit& exit) {
  // Earlier output is flushed first, so it comes before the error text when both streams go to the
  // same place.
  std::fflush(stdout);
  std::FILE* stream = exit.to_stderr ? stderr : stdout;
  std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
  std::fflush(stream);
  // Runs exit handlers and static destructors, but not the destructors of the callers' local
  // objects.
  std::exit(exit.status);
}

std::string render_help(const Command& root, std::string_view program_path, std::span<const std::string> path) {
  std::vector<const Command*> chain{&root};
  std::string shown = program_name(program_path, root);
  for (const auto& name : path) {
    const Command* sub = chain.back()->find_subcommand(name);
    // An unknown name ends the walk, and the help shown is that of the last command found, whereas
    // help_subcommand reports an error.
    if (sub == nullptr) break;
    chain.push_back(sub);
    shown += " " + sub->name;
  }
  return render_command_help(chain, shown);
}

}  // namespace garvik::platform::cli
