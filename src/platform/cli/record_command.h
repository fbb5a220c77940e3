#pragma once
// A Command bound to the record its matches become. Each argument is declared once, together with the field it
// fills, and each subcommand together with the record it becomes; the conversion from matches to the record is
// derived from those declarations, so it cannot ask for an argument that was never declared, nor read a value as
// another type than the parser stored.
//
// The field's type says how its argument is read:
//   T                  a value is needed (typed, an environment variable, or a default); an argument declared so
//                      that it can stay empty is refused when it is bound (see bind below)
//   std::optional<T>   may stay empty
//   std::vector<T>     every value in order; its argument is repeatable
// and T gives the value kind: bool a flag (declared with Arg::flag), std::string text, std::uint8_t to
// std::uint64_t the unsigned kinds, double f64. A definition that contradicts its field (a flag filling a number,
// a repeatable argument filling one value, an explicit kind of another type) is a programming error that stops the
// process when the definition is built, so every test that parses finds it.
//
//   RecordCommand<Pull> pull("pull");
//   pull.arg(Arg::option("workers").default_value(8), &Pull::workers)        // std::uint32_t: a u32 option
//       .arg(Arg::option("input").short_name('i'), &Pull::input);            // std::vector<std::string>
//   RecordCommand<Tool> tool("tool");
//   tool.subcommand(std::move(pull), &Tool::command);                        // command: std::variant<Pull, ...>
//   std::expected<Tool, Exit> parsed = tool.parse(argv);

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/cli/command.h"
#include "platform/cli/matches.h"
#include "platform/cli/parser.h"

namespace garvik::platform::cli {

namespace detail {

template <class F>
struct FieldShape {
  using element = F;
  static constexpr bool optional = false;
  static constexpr bool many = false;
};
template <class E>
struct FieldShape<std::optional<E>> {
  using element = E;
  static constexpr bool optional = true;
  static constexpr bool many = false;
};
template <class E>
struct FieldShape<std::vector<E>> {
  using element = E;
  static constexpr bool optional = false;
  static constexpr bool many = true;
};

template <class E>
constexpr std::optional<ValueKind> kind_of() {
  if constexpr (std::is_same_v<E, bool>) return ValueKind::flag;
  else if constexpr (std::is_same_v<E, std::string>) return ValueKind::text;
  else if constexpr (std::is_same_v<E, std::uint8_t>) return ValueKind::u8;
  else if constexpr (std::is_same_v<E, std::uint16_t>) return ValueKind::u16;
  else if constexpr (std::is_same_v<E, std::uint32_t>) return ValueKind::u32;
  else if constexpr (std::is_same_v<E, std::uint64_t>) return ValueKind::u64;
  else if constexpr (std::is_same_v<E, double>) return ValueKind::f64;
  else return std::nullopt;
}

// Brings `arg` in line with the field it fills, or stops on a contradiction.
void bind(Arg& arg, ValueKind kind, bool optional, bool many);

template <class S, class F>
struct is_alternative : std::false_type {};
template <class S, class... Alternatives>
struct is_alternative<S, std::variant<Alternatives...>>
    : std::bool_constant<(std::is_same_v<S, Alternatives> || ...)> {};

}  // namespace detail

template <class T>
class RecordCommand {
 public:
  explicit RecordCommand(std::string name) : command_(std::move(name)) {}

  RecordCommand& about(std::string text) {
    command_.about(std::move(text));
    return *this;
  }
  RecordCommand& version(std::string text) {
    command_.version(std::move(text));
    return *this;
  }
  RecordCommand& subcommand_required() {
    command_.subcommand_required();
    conversion_.subcommand_required = true;
    return *this;
  }
  RecordCommand& help_when_empty() {
    command_.help_when_empty();
    return *this;
  }

  // Declares `arg` as filling `field`. Its id is the one name both the parser and the conversion use.
  template <class F>
  RecordCommand& arg(Arg arg, F T::*field) {
    using Shape = detail::FieldShape<F>;
    using E = typename Shape::element;
    static_assert(detail::kind_of<E>().has_value(),
                  "a command-line field holds bool, std::string, std::uint8_t..std::uint64_t or double");
    static_assert(!(Shape::many && std::is_same_v<E, bool>), "a flag fills one bool, not a list");
    detail::bind(arg, *detail::kind_of<E>(), Shape::optional, Shape::many);
    conversion_.fields.push_back([id = arg.id, field](const Matches& matches, T& record) -> std::optional<UsageError> {
      if constexpr (Shape::many) {
        record.*field = matches.get_many<E>(id);
      } else if constexpr (Shape::optional) {
        record.*field = matches.get<E>(id);
      } else {
        auto value = matches.required<E>(id);
        if (!value) return value.error();
        record.*field = std::move(*value);
      }
      return std::nullopt;
    });
    command_.arg(std::move(arg));
    return *this;
  }

  // Declares `sub` as a subcommand whose record goes into `field`: the field holds that record, or a variant of
  // which that record is one alternative.
  template <class S, class F>
  RecordCommand& subcommand(RecordCommand<S> sub, F T::*field) {
    static_assert(std::is_same_v<S, F> || detail::is_alternative<S, F>::value,
                  "the subcommand's record is not what the field holds");
    return add_subcommand(std::move(sub), [field](T& record, S value) {
      if constexpr (std::is_same_v<S, F>) {
        record.*field = std::move(value);
      } else {
        (record.*field).template emplace<S>(std::move(value));
      }
    });
  }

  // Declares `sub` as a subcommand whose record is one alternative of T, a variant.
  template <class S>
  RecordCommand& subcommand(RecordCommand<S> sub) {
    static_assert(detail::is_alternative<S, T>::value, "the subcommand's record is not an alternative of this one");
    return add_subcommand(std::move(sub), [](T& record, S value) { record.template emplace<S>(std::move(value)); });
  }

  const Command& command() const { return command_; }

  // The record from the matches of this command: its fields in declared order, then the chosen subcommand. The
  // first value the matches lack, or a subcommand this command does not declare, is the error.
  std::expected<T, UsageError> read(const Matches& matches) const { return conversion_(matches); }

  // Parses `argv` (program path first) into the record. Help, version and usage errors come back as the parser's
  // Exit; so does a failed conversion, worded like a usage error.
  std::expected<T, Exit> parse(std::span<const std::string> argv) const {
    auto matches = try_parse(command_, argv);
    if (!matches) return std::unexpected(std::move(matches.error()));
    auto record = read(*matches);
    if (!record) {
      return std::unexpected(usage_exit(command_, argv.empty() ? "" : std::string_view(argv.front()), record.error()));
    }
    return std::move(*record);
  }

  // parse for the process: prints help, version or the usage error and ends the process on them.
  T parse_or_exit(int argc, const char* const* argv) const {
    std::vector<std::string> args(argv, argv + argc);
    auto record = parse(args);
    if (!record) exit_with(record.error());
    return std::move(*record);
  }

 private:
  template <class>
  friend class RecordCommand;

  using Step = std::function<std::optional<UsageError>(const Matches&, T&)>;

  struct Conversion {
    std::vector<Step> fields;
    std::vector<std::pair<std::string, Step>> subcommands;
    bool subcommand_required = false;

    std::expected<T, UsageError> operator()(const Matches& matches) const {
      T record{};
      for (const auto& field : fields) {
        if (auto error = field(matches, record)) return std::unexpected(std::move(*error));
      }
      if (subcommands.empty()) return record;
      const std::string* chosen = matches.subcommand_name();
      if (chosen == nullptr && !subcommand_required) return record;
      auto sub = matches.subcommand();
      if (!sub) return std::unexpected(sub.error());
      for (const auto& [name, fill] : subcommands) {
        if (name != sub->first) continue;
        if (auto error = fill(*sub->second, record)) return std::unexpected(std::move(*error));
        return record;
      }
      return std::unexpected(Matches::unrecognized_subcommand(sub->first));
    }
  };

  template <class S, class Assign>
  RecordCommand& add_subcommand(RecordCommand<S> sub, Assign assign) {
    auto fill = [conversion = std::move(sub.conversion_), assign](const Matches& matches,
                                                                  T& record) -> std::optional<UsageError> {
      auto value = conversion(matches);
      if (!value) return std::move(value.error());
      assign(record, std::move(*value));
      return std::nullopt;
    };
    conversion_.subcommands.emplace_back(sub.command_.name, std::move(fill));
    command_.subcommand(std::move(sub.command_));
    return *this;
  }

  Command command_;
  Conversion conversion_;
};

}  // namespace garvik::platform::cli
